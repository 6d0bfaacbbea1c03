# Sourced by scripts/test, scripts/fuzz, scripts/test-windows, scripts/package and .ci/run,
# from the repository root. Each phase of a run prints one line with its duration; what it
# prints itself goes to build-logs/<phase>.log and is shown only when it fails. Test phases
# add their counts to one tally, and the outermost script closes the run with one line:
# "tests: N passed, N failed, N skipped", counting every test case that ctest or a test
# program ran, and every fuzz target.

# The closing lines: each skipped test with its reason, then the tally of every test phase.
phases_close() {
    [ -s "$LUMET_TALLY" ] || return 0  # no test ran (scripts/package alone)
    [ -s "$phases_logs/skipped" ] && cat "$phases_logs/skipped"
    local passed=0 failed=0 skipped=0 p f s
    while read -r p f s; do
        passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
    done <"$LUMET_TALLY"
    echo "tests: $passed passed, $failed failed, $skipped skipped"
}

# At exit: the script's own clean-up (on_exit), then, in the outermost script, the closing
# line, also when a failed build ends the run early.
phases_exit_hooks=()
on_exit() { phases_exit_hooks+=("$1"); }
phases_exit() {
    local hook
    for hook in "${phases_exit_hooks[@]}"; do "$hook" || true; done
    [ "$phases_owner" -eq 0 ] || phases_close
}
trap phases_exit EXIT

if [ -z "${LUMET_TALLY:-}" ]; then
    # This script is the outermost one: it owns the logs and the closing line.
    phases_owner=1
    rm -rf build-logs
    mkdir -p build-logs
    export LUMET_TALLY=$PWD/build-logs/tally
    : >"$LUMET_TALLY"
else
    phases_owner=0
fi
phases_logs=$(dirname "$LUMET_TALLY")
failed_phases=()

# lumet's own settings as a user's profile exports them (LUMET_HOST_TEMPLATE, LUMET_SUBKEYS,
# LUMET_ALLOW, the unit's LUMET_OPTIONS, and any added later): every LUMET_* but the harness's
# (LUMET_TEST_*, LUMET_DEMO_*, LUMET_SHIM_*, LUMET_JOBS, LUMET_SANITIZE, LUMET_WERROR, and the
# scripts' LUMET_TALLY and LUMET_WINE_NO_ASLR). A test gives a program only the settings it
# means: the test programs leave these out of every child's environment (the same rule in
# tests/support/child_process.h), and a script that starts lumet itself unsets them first.
lumet_settings() {
    compgen -e | grep -E '^LUMET_' |
        grep -vE '^LUMET_(TEST|DEMO|SHIM)_|^LUMET_(JOBS|SANITIZE|WERROR|TALLY|WINE_NO_ASLR)$' || true
}

phase_now() { date +%s%N; }

# Seconds since START (from phase_now), with one decimal.
phase_seconds() {
    local ms=$((($(phase_now) - $1) / 1000000))
    printf '%d.%d' $((ms / 1000)) $((ms % 1000 / 100))
}

phase_log() { printf '%s/%s.log' "$phases_logs" "$(printf '%s' "$1" | tr -c 'A-Za-z0-9_.-' '_')"; }

# phase_line NAME STATUS SECONDS [DETAIL]
phase_line() { printf '%-36s %-6s %7s s%s\n' "$1" "$2" "$3" "${4:+  ($4)}"; }

# phase NAME COMMAND...: runs COMMAND with its output in the phase's log; on failure shows
# the log and returns COMMAND's status (which ends a script under set -e).
phase() {
    local name=$1 start log status=0
    shift
    start=$(phase_now)
    log=$(phase_log "$name")
    "$@" >"$log" 2>&1 || status=$?
    if [ "$status" -eq 0 ]; then
        phase_line "$name" ok "$(phase_seconds "$start")"
        return 0
    fi
    phase_line "$name" FAILED "$(phase_seconds "$start")" "exit status $status"
    echo "---- output of $name ($log):"
    cat "$log"
    echo "---- end of $name"
    return "$status"
}

# The first value of attribute NAME in an XML file, 0 if there is none.
xml_attribute() {
    local v
    v=$(grep -o -m1 "$1=\"[0-9]*\"" "$2" 2>/dev/null | head -n1 | tr -dc 0-9)
    echo "${v:-0}"
}

tally_add() { echo "$1 $2 $3" >>"$LUMET_TALLY"; }  # passed failed skipped

# One line for each skipped test in a JUnit report of ctest or an XML report of GoogleTest,
# with the reason the test gave (GoogleTest prints it after "file:line: Skipped").
skipped_add() {  # PHASE XML
    [ -s "$2" ] || return 0
    awk -v phase="$1" '
        function unescape(t) {
            gsub(/&#x0A;/, " ", t); gsub(/&quot;/, "\"", t); gsub(/&apos;/, "\047", t)
            gsub(/&lt;/, "<", t); gsub(/&gt;/, ">", t); gsub(/&amp;/, "\\&", t)
            return t
        }
        function attribute(line, key,   m) {
            if (!match(line, " " key "=\"[^\"]*\"")) return ""
            m = substr(line, RSTART + length(key) + 3, RLENGTH - length(key) - 4)
            return m
        }
        function report() {
            if (name == "") return
            if (reason == "") reason = "no reason given"
            printf "skipped: %s (%s): %s\n", name, phase, reason
            name = ""; reason = ""
        }
        /<testcase / {
            report()
            if ($0 ~ /status="notrun"/ || $0 ~ /result="skipped"/) {
                name = attribute($0, "name")
                suite = attribute($0, "classname")
                if (suite != "" && index(name, suite ".") != 1 && name != suite) name = suite "." name
            }
            next
        }
        name != "" && /<skipped message="/ {
            m = attribute($0, "message")
            if (m != "SKIP_REGULAR_EXPRESSION_MATCHED") {
                m = unescape(m)
                sub(/^[^ ]*:[0-9]+ /, "", m)  # the file and line before the reason
                reason = m
            }
            next
        }
        name != "" && after_skipped { reason = $0; after_skipped = 0; next }
        name != "" && reason == "" && /: Skipped$/ { after_skipped = 1; next }
        /<\/testcase>/ { report() }
        END { report() }
    ' "$2" >>"$phases_logs/skipped"
}

# A test phase that failed: counted, shown, and the run goes on to its other phases.
test_phase_done() {  # NAME START STATUS PASSED FAILED SKIPPED
    local passed=$4
    [ "$passed" -ge 0 ] || passed=0
    local detail="$passed passed, $5 failed, $6 skipped"
    tally_add "$passed" "$5" "$6"
    if [ "$3" -eq 0 ] && [ "$5" -eq 0 ]; then
        phase_line "$1" ok "$(phase_seconds "$2")" "$detail"
        return 0
    fi
    phase_line "$1" FAILED "$(phase_seconds "$2")" "$detail"
    failed_phases+=("$1")
    return 1
}

# ctest_phase NAME BUILD_DIR [CTEST ARGUMENTS]: the ctest run, counted from its JUnit report.
# On failure only the failing tests' output and ctest's summary are shown.
ctest_phase() {
    local name=$1 dir=$2 start log xml status=0 tests failures skipped
    shift 2
    start=$(phase_now)
    log=$(phase_log "$name")
    xml=${log%.log}.xml
    rm -f "$xml"
    ctest --test-dir "$dir" --output-on-failure --no-tests=error --output-junit "$xml" "$@" >"$log" 2>&1 || status=$?
    tests=$(xml_attribute tests "$xml")
    failures=$(xml_attribute failures "$xml")
    skipped=$(xml_attribute skipped "$xml")
    # ctest failed without a failing test (no tests found, no report): count one failure,
    # so that the closing line cannot hide it.
    [ "$status" -eq 0 ] || [ "$failures" -gt 0 ] || failures=1
    skipped_add "$name" "$xml"
    if test_phase_done "$name" "$start" "$status" $((tests - failures - skipped)) "$failures" "$skipped"; then
        return 0
    fi
    echo "---- failing tests of $name (all of it: $log):"
    grep -vE '^ +Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$' "$log"
    echo "---- end of $name"
}

# gtest_phase NAME PROGRAM [ARGUMENTS]: a GoogleTest program run directly, counted from its
# XML report; a program that dies without one counts as one failure.
gtest_phase() {
    local name=$1 start log xml status=0 tests failures skipped
    shift
    start=$(phase_now)
    log=$(phase_log "$name")
    xml=${log%.log}.xml
    rm -f "$xml"
    "$@" --gtest_output="xml:$xml" >"$log" 2>&1 || status=$?
    tests=$(xml_attribute tests "$xml")
    failures=$(xml_attribute failures "$xml")
    skipped=$(grep -c 'result="skipped"' "$xml" 2>/dev/null || true)
    skipped=${skipped:-0}
    [ -s "$xml" ] || failures=1
    [ "$status" -eq 0 ] || [ "$failures" -gt 0 ] || failures=1
    skipped_add "$name" "$xml"
    if test_phase_done "$name" "$start" "$status" $((tests - failures - skipped)) "$failures" "$skipped"; then
        return 0
    fi
    echo "---- output of $name ($log):"
    cat "$log"
    echo "---- end of $name"
}

# The end of a script's phases: 1 when one of its test phases failed.
finish_run() {
    [ ${#failed_phases[@]} -eq 0 ] && return 0
    echo "failed: ${failed_phases[*]}"
    return 1
}
