#!/bin/sh
# Stands in for Node: skips the options Node is given before the script, as
# Node takes them, and runs the stand-in script in this shell (an exec of
# another shell would add PWD to the environment the tests look at).
while [ "${1#--}" != "$1" ]; do shift; done
script="$1"
shift
. "$script"
