#!/bin/sh
exec sh "$(dirname "$0")/agent.sh" slow-start
