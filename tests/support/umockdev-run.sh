#!/bin/sh
# Runs a test program under umockdev's preload, which lets a testbed stand in for /sys and
# udev. The preload comes before the sanitizer runtime, which ASan accepts when told so.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
exec umockdev-wrapper "$@"
