#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets that read more than one kind of
input (fuzz/corpus/<target>/<name>). Targets that dispatch on the first byte
get it here. Run from anywhere; the ELF seeds need gcc and objcopy."""
import base64
import json
import os
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
D = {c: c * 64 for c in "abcdef"}
ID = "0000abcd:0000000000000001"


def put(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def js(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False)


def sel(n, data):
    return bytes([n]) + (data.encode() if isinstance(data, str) else data)


def manifest():
    return {
        "version": "1.0.0",
        "entry": "Veyrmark.exe",
        "files": [
            {"path": "Veyrmark.exe", "size": 3, "sha256": D["a"],
             "chunks": [{"size": 3, "sha256": D["b"]}]},
            {"path": "Veyrmark/Content/Paks/base.pak", "size": 5, "sha256": D["c"],
             "chunks": [{"size": 2, "sha256": D["d"]}, {"size": 3, "sha256": D["b"]}]},
            {"path": "empty.txt", "size": 0, "sha256": D["e"], "chunks": []},
        ],
    }


def stamp():
    return {"size": 3, "modified_ns": 1772366400000000000, "mode": 420, "id": ID, "links": 1}


def encoding():
    t = "encoding"
    put(t, "hex", sel(0, "00ff10Ab"))
    put(t, "hex_odd", sel(0, "abc"))
    put(t, "base64", sel(1, "aGVsbG8gd29ybGQ="))
    put(t, "base64_bits", sel(1, "YR=="))
    for i, s in enumerate(["2026-03-01T12:00:00Z", "1999-12-31t23:59:59.123456789+08:00",
                           "0001-01-01T00:00:00Z", "2262-04-11T23:47:16.854775807Z",
                           "9999-12-31T23:59:59.999999999-23:59", "2024-02-29T00:00:00.5z"]):
        put(t, f"time{i}", sel(2, s))
    put(t, "utf8", sel(3, "Veyrholm-QJ版 ß ".encode() + b"\xe9\xed\xa0\x80\xf0\x9f\x98\x80\xc0\xaf"))
    put(t, "utf16", sel(4, "h\0".encode() + b"\x3d\xd8\x00\xde\x00\xdc\x3d\xd8"))
    put(t, "fold", sel(5, "Straße\0STRASSE"))
    put(t, "fold_kelvin", sel(5, "K\u01c5\0\u212a\u01c6"))


def json_binder():
    t = "json_binder"
    leaf = {"b": True, "i8": -128, "i32": 2147483647, "i64": -9223372036854775808, "u8": 255,
            "u16": 65535, "u64": 18446744073709551615, "s": "a\u00e9\u2028<", "t": "2026-03-01T12:00:00.5+08:00"}
    tree = {"name": "root", "one": leaf, "many": [leaf, {}], "nums": [1, -2], "maybe": "x",
            "shared": {"s": "y"}, "counts": {"a": 1, "B": 2}, "grid": [["a"], []],
            "kids": [{"k": {"u8": 1}}]}
    put(t, "tree_strict", sel(0, js(tree)))
    put(t, "tree_lenient", sel(1, js(dict(tree, extra={"deep": [1, 2.5, None]}, NAME="dup"))))
    put(t, "tree_nulls", sel(2, '{"name":null,"one":null,"many":null,"nums":null,"maybe":null,'
                                 '"shared":null,"counts":null,"grid":[null]}  '))
    put(t, "tree_negzero", sel(0, '{"one":{"u64":-0,"i64":-0}}'))
    put(t, "leaves", sel(4, js([leaf, {"I8": 1, "U64": 0}])))
    put(t, "map", sel(6, js({"x": tree, "y": {}})))
    put(t, "string", sel(8, '"\\u00e9\\ud83d\\ude00\\n"'))
    put(t, "time", sel(8, '"2026-03-01T12:00:00Z"'))
    put(t, "integer", sel(10, "-9223372036854775808"))
    put(t, "bigint", sel(10, "18446744073709551616"))
    put(t, "nullable", sel(12, "[null,1,-2,2147483648]"))
    put(t, "trailing", sel(0, '{"name":"a"} {"name":"b"}'))
    put(t, "raw", sel(14, js({"payload": {"a": [1, {"b": None}]}, "signature": "s",
                              "parts": [1, "x", [], None, True], "named": {"k": {"z": 1}}})))
    put(t, "raw_scalar", sel(15, '{"payload":  "text" , "parts":[ 1 ,2 ]}'))
    put(t, "quoted", sel(16, "a\"\\<>&\u2028\u2029\x01\x7f".encode() + b"\xff\xe9z"))


def url():
    t = "url"
    for i, u in enumerate(["https://cdn.example:8443/webroot/a?x=1#frag", "https://[::1]:443/",
                           "https://7.0.0.%33/", "https://CDN.Example", "https://a:/?",
                           "https://203.0.113.5.sslip.io/webroot", "https://a:1:2",
                           "https://cdn.example:8443abc", "HTTPS://[::ffff:1.2.3.4]/%7e?q#",
                           "https://www.example/a b|{}"]):
        put(t, f"url{i}", u)


def frame(items):
    body = "\0".join(items).encode("utf-16-le")
    return struct.pack("<I", len(body)) + body


def bridge_frames():
    t = "bridge_frames"
    put(t, "two", bytes([0x3F]) + frame(["launch", "Veyrholm-QJ版"]) + frame(["status"]))
    put(t, "trickle", bytes([0x40]) + frame(["a", "", "b"]) + frame(["x" * 300]))
    put(t, "surrogate", bytes([1]) + struct.pack("<I", 4) + b"\x3d\xd8a\x00")
    put(t, "odd", bytes([2]) + struct.pack("<I", 3) + b"abc")
    put(t, "cut", bytes([3]) + frame(["abcdef"])[:-3])


def session():
    t = "session"
    put(t, "token", sel(0, js({"Token": "t" * 40, "expires": 3600})))
    put(t, "token_short", sel(2, '{"token":"short"}'))
    record = ('{"Time":"2026-03-01T12:00:00Z","Started":"2026-03-01T11:00:00Z","Seconds":3600.25,'
              '"ExitCode":"0","Failed":false,"ClientHash":"' + D["a"] + '","Pending":false,'
              '"UptimeMS":123456}\n')
    put(t, "exit_record", sel(1, record))
    put(t, "exit_pending", sel(1, '{"time":"x","pending":true,"uptimems":18446744073709551615,'
                                  '"seconds":-0.0,"other":[1]}'))
    put(t, "exit_null", sel(1, '{"ExitCode":null,"Seconds":1e-7}'))


def release():
    t = "release"
    payload = js(manifest())
    env = {"payload": base64.b64encode(payload.encode()).decode(),
           "signature": base64.b64encode(b"\x01" * 64).decode()}
    put(t, "envelope", sel(0, js(env)))
    put(t, "manifest", sel(1, payload))
    put(t, "manifest_bad", sel(1, js(dict(manifest(), entry="missing.exe"))))
    status = {"release": D["a"], "preDownload": True, "login": True, "admission": False,
              "notice": "開服 <b>"}
    put(t, "status", sel(2, js(status)))


def records():
    t = "records"
    receipt = {"schema": 1, "identity": D["c"], "version": "1.0.0", "entry": "Veyrmark.exe",
               "files": [{"path": "Veyrmark.exe", "size": 3, "sha256": D["a"], "stamp": stamp()}]}
    put(t, "receipt", sel(0, js(receipt)))
    put(t, "lineage", sel(1, js({"current": D["c"], "previous": D["d"], "more": 1})))
    put(t, "owner", sel(2, js(manifest()) + "\n"))
    journal = {"Root": "$ROOT", "Purpose": ".ready/.delta-pending",
               "Data": {"From": D["a"], "To": D["c"], "Nonce": "0123456789abcdef" * 2,
                        "Displace": True, "LogID": "", "Moves": [{"Path": "Veyrmark.exe", "ID": ID}]}}
    put(t, "journal", sel(3, js(journal)))
    previous = {"Root": "$ROOT", "Purpose": ".ready/.delta-previous",
                "Data": {"Current": D["c"], "Prior": D["d"]}}
    put(t, "previous", sel(4, js(previous)))
    seal = {"Stamp": stamp(), "Created": 133000000000000000, "Changed": 133000000000000001,
            "USN": 0, "SHA256": D["a"]}
    seals = {"Root": "$ROOT", "Purpose": ".ready/" + D["c"] + ".seal",
             "Data": {"Format": 1, "Root": "$ROOT", "Release": D["c"],
                      "Files": {"Veyrmark/Content/Paks/base.pak": seal}}}
    put(t, "seals", sel(5, js(seals)))


def launcher_config():
    t = "launcher_config"
    cfg = {"ManifestKey": D["a"], "Mirrors": ["https://cdn.example/webroot/", "https://m2.example:8443/r"],
           "InstallRoot": "/srv/Veyrholm-QJ版", "Website": "https://www.example/news?a=1#x",
           "Recharge": "", "TrustedCA": "ca.pem", "Server": "play.example:443",
           "RequireInvite": True, "platform": "127.0.0.1:1"}
    put(t, "config", sel(0, js(cfg)))
    portable = {"ManifestKey": D["b"], "Mirrors": ["https://cdn.example/webroot"],
                "Portable": True, "InstallRoot": "Game", "UserDir": "UserData"}
    put(t, "portable", sel(0, js(portable)))
    put(t, "setting", sel(1, '"/srv/Veyrholm-QJ版"\n'))
    put(t, "setting_null", sel(1, "null"))
    put(t, "location", sel(2, '"/srv/game2"\n'))
    put(t, "registry", sel(3, struct.pack("<I", 1) + "/opt/KorrinVeyrholm\0".encode("utf-16-le")))
    put(t, "registry_dword", sel(3, struct.pack("<II", 4, 7)))


def control_side():
    t = "control_side"
    links = {"revision": 7, "website": "https://www.example/", "forum": "https://forum.example:8443/t?id=1#top"}
    put(t, "links", sel(0, b"{}\0" + js(links).encode()))
    put(t, "links_bad", sel(0, b"{}\0" + js(dict(links, forum="https://a b")).encode()))
    notice = "維護公告\n今晚十點\n\n第二則"
    ann = {"revision": 7, "announcements": [{"title": "維護公告", "body": "今晚十點"},
                                            {"title": "第二則", "body": ""}]}
    put(t, "announcements", sel(1, notice.encode() + b"\0" + js(ann).encode()))


def control_cache():
    t = "control_cache"
    with open(os.path.join(HERE, "corpus", "control210", "full"), "rb") as f:
        envelope = f.read()
    put(t, "control", sel(0, envelope))
    put(t, "partner", sel(1, envelope))
    routes = [f"https://r{i}.example/webroot" for i in (1, 2, 3)]
    official = {"schema": 1, "revision": 9, "issuedAt": "2026-03-01T11:00:00Z",
                "expiresAt": "2026-03-31T12:00:00Z", "website": "", "notice": "",
                "mirrors": routes,
                "launcher": {"version": "2.6.0", "sequence": 300,
                             "url": routes[0] + "/launchers/VHM-300.exe", "sha256": D["a"],
                             "size": 100, "required": True}}
    partner = dict(official, notice="KORRIN-MARKER15 " + D["a"],
                   launcher=dict(official["launcher"], sha256=D["b"],
                                 url=routes[0] + "/launchers/VHM-Korrin-300-" + D["b"][:12] + ".exe"))
    put(t, "pair", sel(2, js(official).encode() + b"\0" + js(partner).encode()))


def elf_resources():
    t = "elf_resources"
    with tempfile.TemporaryDirectory() as tmp:
        obj = os.path.join(tmp, "e.o")
        subprocess.run(["gcc", "-c", "-x", "c", "-", "-o", obj], input=b"int x;\n", check=True)
        subprocess.run(["strip", "--strip-all", obj], check=True)
        marker = os.path.join(tmp, "marker.bin")
        with open(marker, "wb") as f:
            f.write(b"KORRIN-MARKER15")
        image = os.path.join(tmp, "image.bin")
        with open(image, "wb") as f:
            f.write(b"\x89PNG" + bytes(60))
        for name, sections in (("marker", [".rsrc.rcdata.304=" + marker]),
                               ("two", [".rsrc.rcdata.304=" + marker, ".rsrc.rcdata.300=" + image,
                                        ".rsrc.3.1=" + marker])):
            out = os.path.join(tmp, name)
            args = ["objcopy"]
            for s in sections:
                args += ["--add-section", s]
            subprocess.run(args + [obj, out], check=True)
            with open(out, "rb") as f:
                put(t, name, f.read())
    put(t, "truncated", b"\x7fELF\x02\x01\x01" + bytes(57))


def bridge_session():
    t = "bridge_session"
    put(t, "commands", bytes([0x3F]) + frame(["check"]) + frame(["pause"]) +
        frame(["route", "0"]) + frame(["native-ready"]) + frame(["diagnostics"]) +
        frame(["resume", "x"]))
    put(t, "accounts", bytes([0x10]) + frame(["login", " player ", "secret", "false"]) +
        frame(["login", "a", "b"]) + frame(["register", "a", "b", "c"]))
    put(t, "refused", bytes([1]) + frame(["Check"]) + frame(["realm"]) +
        frame(["directory", "relative"]) + frame(["directory", "/nonexistent/dg-fuzz/game"]) +
        frame(["native-ready", "x"]) + frame(["launcher-update-download"]))
    put(t, "surrogates", bytes([2]) + struct.pack("<I", 4) + b"\x00\xd8c\x00" +
        frame(["pause"]))
    put(t, "bad_length", bytes([3]) + frame(["pause"]) + struct.pack("<I", 65535) + b"ab")
    put(t, "cut", bytes([0x3F]) + frame(["pause"]) + struct.pack("<I", 65534) + b"abcd")


for make in (encoding, json_binder, url, bridge_frames, bridge_session, session, release,
             records, launcher_config, control_side, control_cache, elf_resources):
    make()
