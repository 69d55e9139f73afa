"""python -m orvane_doc_ai <tool> <argument>

Fixed output per tool. A file "<tool>.exit" beside this one makes the tool
fail with that exit code; the argument "sleep:<s>" sleeps first, "fail:<n>"
exits with n after writing to both streams, "describe" prints the command
line and environment as JSON. Every run is appended to "runs.log".

For the document tools: a file "<tool>.out" beside this one is printed as
the tool's standard output, byte for byte (a "pdf-text.out" holding
{"text": ..., "pages": [...]} stands in for a PDF's text layer), and
"xlsx-write" / "pdf-annotate" answer with the request file they were given
with its path and permission bits.
"""
import json
import os
import sys
import time

TOOLS = ("health", "markitdown", "pdf-text", "xlsx-read", "xlsx-write", "pdf-annotate", "paddleocr", "docling")
HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    tool, argument = sys.argv[1], sys.argv[2]
    with open(os.path.join(HERE, "runs.log"), "a") as log:
        log.write(tool + "\n")
    if tool not in TOOLS:
        print("unknown tool " + tool, file=sys.stderr)
        return 64
    exit_file = os.path.join(HERE, tool + ".exit")
    if os.path.exists(exit_file):
        print(tool + " failing", file=sys.stderr)
        return int(open(exit_file).read())
    if argument.startswith("sleep:"):
        time.sleep(float(argument[len("sleep:"):]))
    if argument.startswith("fail:"):
        print(tool + " out")
        print(tool + " failed", file=sys.stderr)
        return int(argument[len("fail:"):])
    if argument == "describe":
        print(json.dumps({"argv": sys.argv[1:], "no_site": sys.flags.no_site,
                          "env": {k: os.environ[k] for k in sorted(os.environ)}}))
        return 0
    out_file = os.path.join(HERE, tool + ".out")
    if os.path.exists(out_file):
        with open(out_file, "rb") as fixed:
            sys.stdout.buffer.write(fixed.read())
        return 0
    if tool in ("xlsx-write", "pdf-annotate"):
        with open(argument) as request:
            print(json.dumps({"tool": tool, "argument": argument, "request": json.load(request),
                              "mode": oct(os.stat(argument).st_mode & 0o777)}))
        return 0
    print(json.dumps({"tool": tool, "argument": argument, "ok": True}))
    return 0


sys.exit(main())
