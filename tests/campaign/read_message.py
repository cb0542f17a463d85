"""Reads a message file with Python's own e-mail parser and prints, as JSON, what a mail reader
would see: decoded headers, the parts in order with their decoded bodies, and every defect found.

Usage: /usr/bin/python3 read_message.py MESSAGE_FILE
"""

import base64
import json
import re
import sys
from email import policy
from email.header import decode_header, make_header
from email.parser import BytesParser
from urllib.parse import parse_qs, urlsplit


def addresses(header):
    if header is None:
        return []
    return [[a.display_name, a.addr_spec] for a in header.addresses]


def header_defects(message):
    found = []
    for name, value in message.items():
        found += [f"{name}: {type(d).__name__}" for d in getattr(value, "defects", ())]
    return found


def decoded_headers(raw):
    """Header texts decoded by the older decoder, which drops the blanks between two encoded words
    in address headers too, as RFC 2047 asks (the default policy keeps them there: CPython gh-128110)."""
    message = BytesParser(policy=policy.compat32).parsebytes(raw)
    result = {}
    for name in ("From", "To", "Subject"):
        if name in message:
            unfolded = re.sub(r"\r?\n(?=[ \t])", "", message[name])
            result[name] = str(make_header(decode_header(unfolded)))
    return result


def main(path):
    with open(path, "rb") as f:
        raw = f.read()
    message = BytesParser(policy=policy.default).parsebytes(raw)

    result = {
        "defects": [type(d).__name__ for d in message.defects] + header_defects(message),
        "header_names": list(message.keys()),
        "subject": str(message["subject"]) if "subject" in message else None,
        "from": addresses(message["from"]),
        "to": addresses(message["to"]),
        "content_type": message.get_content_type(),
        "charset": message.get_param("charset"),
        "boundary": message.get_boundary(),
        "mime_version": str(message["mime-version"]) if "mime-version" in message else None,
        "date": message["date"].datetime.isoformat() if "date" in message else None,
        "message_id": str(message["message-id"]) if "message-id" in message else None,
        "decoded": decoded_headers(raw),
        "list_unsubscribe": str(message["list-unsubscribe"]) if "list-unsubscribe" in message else None,
        "list_unsubscribe_urls": re.findall(r"<([^>]*)>", str(message.get("list-unsubscribe", ""))),
        "list_id": str(message["list-id"]) if "list-id" in message else None,
        "list_unsubscribe_post": str(message["list-unsubscribe-post"]) if "list-unsubscribe-post" in message else None,
        "parts": [],
    }

    if message.is_multipart():
        for part in message.iter_parts():
            body = part.get_payload(decode=True)
            entry = {
                "content_type": part.get_content_type(),
                "charset": part.get_param("charset"),
                "transfer_encoding": part.get("content-transfer-encoding"),
                "disposition": part.get_content_disposition(),
                "filename": part.get_filename(),
                "name": part.get_param("name"),
                "content_id": str(part["content-id"]) if "content-id" in part else None,
                "defects": [type(d).__name__ for d in part.defects] + header_defects(part),
            }
            if part.get_content_maintype() == "text":
                # The part names no charset: its bytes are the campaign's ISO-8859-1.
                entry["text"] = body.decode("latin-1")
            elif body is not None:  # a nested multipart has no body of its own
                entry["base64"] = base64.b64encode(body).decode("ascii")
            result["parts"].append(entry)

    # Which part the first "cid:" reference of the HTML points at (-1: none).
    result["cid_part"] = -1
    texts = [p["text"] for p in result["parts"] if "text" in p]
    match = re.search(r'cid:([^"\'>\s]+)', texts[0]) if texts else None
    if match:
        for index, part in enumerate(result["parts"]):
            if part["content_id"] and part["content_id"].strip("<>") == match.group(1):
                result["cid_part"] = index
                break

    # The address a one-click URL carries in its "e" parameter, decoded as a web server would.
    for url in result["list_unsubscribe_urls"]:
        query = parse_qs(urlsplit(url).query)
        if url.startswith("https:") and "e" in query:
            result["one_click_email"] = query["e"][0]

    json.dump(result, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
