#!/bin/sh
exec sh "$(dirname "$0")/agent.sh" no-data
