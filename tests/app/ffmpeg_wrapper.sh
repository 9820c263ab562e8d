#!/bin/sh
# Stands in for ffmpeg in the worker tests: decoding goes to the real program, and the
# encoding run (the one that writes an "ipod" file) acts as $WRAPPED_ENCODER says:
#   fail  one error line, exit 1
#   hang  write its process id to $WRAPPED_ENCODER_PID, then sleep
#   (unset) the real program
case " $* " in
*" ipod "*) ;;
*) exec ffmpeg "$@" ;;
esac
case "$WRAPPED_ENCODER" in
fail)
    echo "нет места на диске" >&2
    exit 1
    ;;
hang)
    echo $$ >"$WRAPPED_ENCODER_PID"
    exec sleep 600
    ;;
esac
exec ffmpeg "$@"
