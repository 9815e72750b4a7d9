"""Reads every message of a folder with Python's email package (policy=default) and prints, as one
JSON object keyed by file name, the fields the inbox makes of a message: subject, the first From
mailbox, the date in RFC 3339, the Message-ID, the In-Reply-To and References ids, and the first
text body. The bytes are read as an IMAP server hands them over (CRLF line ends), as the C++ test
reads them too. The body is picked as the inbox picks it: depth first, attachments and attached
messages passed over, a plain part before an HTML one (which is printed as HTML: the test converts
both sides with the same routine)."""

import json
import os
import re
import sys
from email import message_from_bytes, policy


def crlf(raw):
    return raw.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def first_text(part, subtype):
    if part.is_multipart():
        if part.get_content_maintype() == "message":
            return None
        for sub in part.iter_parts():
            found = first_text(sub, subtype)
            if found is not None:
                return found
        return None
    if part.get_content_type() != "text/" + subtype or part.get_content_disposition() == "attachment":
        return None
    return part


def text_of(part):
    try:
        return part.get_content()
    except LookupError:  # a charset Python doesn't know
        return (part.get_payload(decode=True) or b"").decode("utf-8", "replace")


def rfc3339(header):
    when = header.datetime if header is not None else None
    if when is None:
        return ""
    out = when.strftime("%Y-%m-%dT%H:%M:%S")
    offset = when.utcoffset()
    minutes = int(offset.total_seconds() // 60) if offset is not None else 0  # -0000: no zone, read as UTC
    if minutes == 0:
        return out + "Z"
    sign = "-" if minutes < 0 else "+"
    return out + "%s%02d:%02d" % (sign, abs(minutes) // 60, abs(minutes) % 60)


def ids(value):
    if value is None:
        return []
    found = re.findall(r"<([^<>]*)>", str(value))
    if found:
        return [i.strip().lower() for i in found]
    bare = str(value).strip().strip("<>").strip()
    return [bare.lower()] if bare else []


def read(raw):
    msg = message_from_bytes(crlf(raw), policy=policy.default)
    out = {}
    subject = msg["subject"]
    out["subject"] = str(subject) if subject is not None else ""
    mailboxes = msg["from"].addresses if msg["from"] is not None else ()
    # An empty address ("<>") has the addr_spec "<>" in Python; the inbox reads it as no address.
    first = mailboxes[0] if mailboxes else None
    out["fromEmail"] = first.addr_spec.lower() if first and (first.username or first.domain) else ""
    out["fromName"] = first.display_name if first else ""
    out["date"] = rfc3339(msg["date"])
    mid = msg["message-id"]
    out["messageId"] = str(mid).strip().lstrip("<").rstrip(">") if mid is not None else ""
    out["inReplyTo"] = ids(msg["in-reply-to"]) + ids(msg["references"])
    out["text"], out["textType"] = "", ""
    for subtype in ("plain", "html"):
        part = first_text(msg, subtype)
        if part is not None:
            out["text"], out["textType"] = text_of(part), subtype
            break
    return out


folder = sys.argv[1]
answer = {}
for name in sorted(os.listdir(folder)):
    if name.endswith(".txt"):
        with open(os.path.join(folder, name), "rb") as f:
            try:
                answer[name] = read(f.read())
            except Exception as e:  # the peer's own failure shows in the test's output
                answer[name] = {"error": "%s: %s" % (type(e).__name__, e)}
json.dump(answer, sys.stdout, ensure_ascii=False, indent=1)
