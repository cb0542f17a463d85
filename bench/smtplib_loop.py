#!/usr/bin/python3
"""The bare loop the send run is measured against: the same message bytes, one connection,
one transaction per recipient. Prints the elapsed seconds."""
import smtplib
import sys
import time

port, count, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
with open(path, "rb") as f:
    message = f.read()
start = time.perf_counter()
with smtplib.SMTP("127.0.0.1", port) as smtp:
    smtp.ehlo("bench.local")
    for i in range(count):
        smtp.sendmail("sender@avisora.test", ["c%d@cliente.test" % i], message)
print("%.6f" % (time.perf_counter() - start))
