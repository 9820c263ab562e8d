#!/usr/bin/python3
"""Stands in for ffmpeg in the media tests.

Appends its arguments as one JSON line to $FAKE_FFMPEG_LOG (when set), then acts
as $FAKE_FFMPEG_MODE says:
  whole   write the test PCM to standard output in one write
  chunks  write the same bytes in alternating 7- and 9-byte writes
  hang    write a little to the output file (the last argument), then sleep
  fail    print two error lines with surrounding white space, exit 1
  slow    write the test PCM, then take a second before exiting 0
  vanish  write the test PCM, then delete the input file (after "-i") and exit 0
  missing delete the input file, say that it is not there as ffmpeg does, exit 1
  (unset) exit 0 without output
"""
import json
import os
import sys
import time

PCM = bytes((i * 37 + 11) & 0xFF for i in range(2001))

log = os.environ.get("FAKE_FFMPEG_LOG")
if log:
    with open(log, "a") as f:
        f.write(json.dumps(sys.argv[1:]) + "\n")

mode = os.environ.get("FAKE_FFMPEG_MODE", "")
if mode == "whole":
    os.write(1, PCM)
elif mode == "chunks":
    at, size = 0, 7
    while at < len(PCM):
        os.write(1, PCM[at:at + size])
        at += size
        size = 16 - size
        time.sleep(0.0005)
elif mode == "hang":
    with open(sys.argv[-1], "wb") as f:
        f.write(b"partial")
    sys.stderr.write("working\n")
    sys.stderr.flush()
    time.sleep(600)
elif mode == "slow":
    os.write(1, PCM)
    time.sleep(1)
elif mode in ("vanish", "missing"):
    source = sys.argv[sys.argv.index("-i") + 1]
    if mode == "vanish":
        os.write(1, PCM)
    os.remove(source)
    if mode == "missing":
        sys.stderr.write(source + ": No such file or directory\n")
        sys.exit(1)
elif mode == "fail":
    sys.stderr.write("  \n first line\nsecond line \u00a0\n")
    sys.exit(1)
