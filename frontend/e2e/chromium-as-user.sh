#!/bin/sh
# Chromium started by root raises its display threads to nice -8, which on a
# machine of two cores starves the back end under test of its turn; without
# the right to raise priorities it runs as it does for any user.
exec setpriv --bounding-set=-sys_nice --inh-caps=-sys_nice /usr/bin/chromium "$@"
