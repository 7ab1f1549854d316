#!/usr/bin/env python3
"""Mixed traffic for the soak bench: each kind of request at its own steady
rate on threads of its own (a kind whose answers are slow, as during a
frozen database, keeps its other threads going), for a given number of
seconds. Prints the answers by kind and status at the end.

usage: load.py BASE_URL SECONDS CALLBACK_TOKEN BEARER_TOKEN
"""
import hashlib
import http.client
import itertools
import json
import sys
import threading
import time
import urllib.parse
from collections import Counter

base, seconds, callback_token, bearer = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4]
address = urllib.parse.urlsplit(base)
deadline = time.monotonic() + seconds
counts = Counter()
counts_lock = threading.Lock()
serial = itertools.count(1)


def post_body(tag):
    return json.dumps({"service_id": 5, "sys_name": "farm", "pasture_id": 12, "msg_type_id": 1,
                       "keys": ["first"], "content": [{"value": tag}],
                       "target": ["oSoakUser%d" % (next(serial) % 50)]})


def post():
    return "POST", "/notice/message", post_body("p-%d" % next(serial)), {"Content-Type": "application/json"}


def keyed_post():
    n = next(serial)
    return ("POST", "/notice/message", post_body("k-%d" % n),
            {"Content-Type": "application/json", "Idempotency-Key": "soak-%d" % n})


def type_read():
    return "GET", "/notice/msgtype?sys_name=farm&pasture_id=12", None, {}


def callback():
    n = next(serial)
    timestamp, nonce = str(int(time.time())), str(n)
    signature = hashlib.sha1("".join(sorted([callback_token, timestamp, nonce])).encode()).hexdigest()
    user = "oSoakCaller%04d" % (n % 100)
    if n % 4 == 0:  # a binding scan
        inner = "<MsgType>event</MsgType><Event>SCAN</Event><EventKey>farm.12</EventKey>"
    else:  # a phone number sent as text
        inner = "<MsgType>text</MsgType><Content>1380000%04d</Content><MsgId>%d</MsgId>" % (n % 10000, n)
    body = ("<xml><ToUserName>gh_soak</ToUserName><FromUserName>%s</FromUserName>"
            "<CreateTime>%s</CreateTime>%s</xml>" % (user, timestamp, inner))
    path = "/wx?signature=%s&timestamp=%s&nonce=%s" % (signature, timestamp, nonce)
    return "POST", path, body, {"Content-Type": "text/xml"}


def qr_code():
    return "GET", "/wx/code?scene_str=farm.12", None, {}


# kind: (requests per second, threads)
KINDS = {
    "post": (post, 20, 6),
    "keyed_post": (keyed_post, 5, 3),
    "type_read": (type_read, 20, 6),
    "callback": (callback, 5, 3),
    "qr_code": (qr_code, 0.5, 1),
}


def run(kind, make, interval):
    conn = None
    next_at = time.monotonic()
    while time.monotonic() < deadline:
        method, path, body, headers = make()
        headers = dict(headers, Authorization="Bearer " + bearer)
        status = "error"
        try:
            if conn is None:
                conn = http.client.HTTPConnection(address.hostname, address.port, timeout=30)
            conn.request(method, path, body=body, headers=headers)
            response = conn.getresponse()
            response.read()
            status = response.status
            if response.getheader("Connection", "").lower() == "close":
                conn.close()
                conn = None
        except Exception:
            if conn is not None:
                conn.close()
            conn = None
        with counts_lock:
            counts[(kind, status)] += 1
        next_at += interval
        time.sleep(max(0.0, next_at - time.monotonic()))


threads = []
for kind, (make, rate, n) in KINDS.items():
    for i in range(n):
        t = threading.Thread(target=run, args=(kind, make, n / rate), daemon=True)
        t.start()
        threads.append(t)
for t in threads:
    t.join()
for (kind, status), n in sorted(counts.items(), key=lambda kv: (kv[0][0], str(kv[0][1]))):
    print("answers %-10s %-5s %d" % (kind, status, n))
