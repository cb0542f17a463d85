#!/usr/bin/python3
"""The bare loop the return reading is measured against: one session, LIST, RETR of every message,
DELE of every second one, QUIT. Prints the elapsed seconds."""
import poplib
import sys
import time

port = int(sys.argv[1])
start = time.perf_counter()
pop = poplib.POP3("127.0.0.1", port)
pop.user("sender@avisora.test")
pop.pass_("secret")
listing = pop.list()[1]
for entry in listing:
    number = int(entry.split()[0])
    pop.retr(number)
    if number % 2 == 1:
        pop.dele(number)
pop.quit()
print("%.6f" % (time.perf_counter() - start))
