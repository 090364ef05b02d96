#!/usr/bin/env bash
# .ci/run runs both of its steps whatever the first one gave, and fails when either failed: it
# runs here in a copy of the project whose test command only notes how it was called and fails
# in the steps a case names.
# Usage: ci_run_test.sh <source folder>
set -uo pipefail
src="$1"
# the steps are seen as .ci/run is called with nothing set
unset VOXTRELL_BUILD_DIR VOXTRELL_CMAKE_ARGS
tmp="$(mktemp -d /tmp/voxtrell-ci.XXXXXX)"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/.ci" "$tmp/scripts"
cp "$src/.ci/run" "$tmp/.ci/run"
cat >"$tmp/scripts/test.sh" <<'EOF'
#!/usr/bin/env bash
step=$(( $(wc -l <"$CI_CALLS") + 1 ))
echo "${VOXTRELL_BUILD_DIR:-build} $*|${VOXTRELL_CMAKE_ARGS:-}" >>"$CI_CALLS"
[[ " $CI_FAIL " != *" $step "* ]]
EOF

failures=0
# failing steps | exit code
for case in "|0" "1|1" "2|1" "1 2|1"; do
  fail_steps="${case%|*}" want="${case#*|}"
  export CI_CALLS="$tmp/calls" CI_FAIL="$fail_steps"
  : >"$CI_CALLS"
  (cd / && bash "$tmp/.ci/run" >/dev/null 2>&1)
  rc=$?
  calls=$(cat "$CI_CALLS")
  first=$(sed -n 1p "$CI_CALLS") second=$(sed -n 2p "$CI_CALLS")
  ok=1
  [[ $(( rc != 0 )) == "$want" ]] || ok=0
  [[ $(wc -l <"$CI_CALLS") == 2 && "$first" == "build |" && "$second" == "build-asan -L real_program|"*-DVOXTRELL_SANITIZE=ON* ]] || ok=0
  if ((ok)); then
    echo "ok: failing steps '$fail_steps': exit code $rc"
  else
    echo "FAILED: failing steps '$fail_steps': exit code $rc, calls:" >&2
    echo "$calls" >&2
    failures=$((failures + 1))
  fi
done
exit $((failures > 0))
