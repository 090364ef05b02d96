#!/bin/sh
# The "browser" that WebKitWebDriver starts for a desktop test: it runs the program with its
# standard error in a file and leaves the program's PID and exit code beside it, which the
# driver does not pass on. VOXTRELL_E2E_DIR and VOXTRELL_E2E_PROGRAM come from the test.
dir="$VOXTRELL_E2E_DIR"
echo $$ > "$dir/launcher.pid"
"$VOXTRELL_E2E_PROGRAM" "$@" 2>"$dir/program.err" </dev/null &
program=$!
echo "$program" > "$dir/program.pid.part" && mv "$dir/program.pid.part" "$dir/program.pid"
wait "$program"
echo $? > "$dir/program.code.part" && mv "$dir/program.code.part" "$dir/program.code"
