"""Reads one message with Python's email package and prints what a mail client would see, as JSON:
the header fields in order (raw and unfolded, and decoded), the addresses, every defect the parser
found, and the part tree with each leaf's decoded bytes in Base64. The mail tests compare that
with what they sent, so our builder is checked by an independent reader."""

import base64
import json
import re
import sys
from email import message_from_bytes, policy
from email.header import decode_header, make_header

raw = open(sys.argv[1], "rb").read()
msg = message_from_bytes(raw, policy=policy.default)

head = raw.split(b"\r\n\r\n", 1)[0].decode("ascii")
unfolded = re.sub(r"\r\n(?=[ \t])", "", head)
fields = [line.split(":", 1) for line in unfolded.split("\r\n")]


def part(p):
    out = {
        "type": p.get_content_type(),
        "charset": p.get_content_charset(),
        "encoding": p.get("Content-Transfer-Encoding"),
        "disposition": p.get_content_disposition(),
        "filename": p.get_filename(),
        "defects": [type(d).__name__ for d in p.defects],
    }
    if p.is_multipart():
        out["parts"] = [part(x) for x in p.iter_parts()]
    else:
        out["bytes"] = base64.b64encode(p.get_payload(decode=True)).decode("ascii")
    return out


def addresses(name):
    h = msg[name]
    if h is None:
        return None
    return [[a.display_name, a.addr_spec] for a in h.addresses]


print(json.dumps({
    "names": [f[0] for f in fields],
    # RFC 2047 decoding of the whole field: the address parser of policy.default keeps the blank
    # between two encoded words of one display name, which the RFC says a reader drops.
    "decoded": {f[0]: str(make_header(decode_header(f[1]))) for f in fields},
    "raw": {f[0]: f[1][1:] if f[1].startswith(" ") else f[1] for f in fields},
    "date": int(msg["Date"].datetime.timestamp()) if msg["Date"] is not None else None,
    "subject": str(msg["Subject"]) if msg["Subject"] is not None else None,
    "from": addresses("From"),
    "to": addresses("To"),
    "replyTo": addresses("Reply-To"),
    "defects": [type(d).__name__ for d in msg.defects] + [type(d).__name__ for h in msg.values() for d in h.defects],
    "body": part(msg),
}))
