#!/usr/bin/env bash
# Checks what a board's operator gets: the installed tree, the manual page, the
# Debian package (its documents, its examples, lintian's verdict) and the
# binary inside it, with the post-session hook run on the example board, and
# the systemd units as systemd-analyze verifies and rates them, their system
# call filter against what a traced run calls.
#
#   install_test.sh BUILD_DIR SOURCE_DIR
#
# BUILD_DIR must hold a finished build (the talox executable and the
# compressed manual page). Exits 0 when every check passes, 1 when any fails,
# 77 (skipped) when a tool it needs is missing; without lintian only that step
# is left out. CMAKE and CPACK in the environment name the cmake and cpack to
# use.
set -u

build=$(cd "${1:?build directory}" && pwd) || exit 1
src=$(cd "${2:?source directory}" && pwd) || exit 1
cmake=${CMAKE:-cmake}
cpack=${CPACK:-cpack}

for tool in "$cmake" "$cpack" dpkg-deb groff gzip; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool not found"
    exit 77
  fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/talox-install.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT

# The one version, as CMakeLists.txt sets it.
version=$(sed -n 's/^set(TALOX_VERSION \([0-9][0-9A-Za-z.+~]*\))$/\1/p' "$src/CMakeLists.txt")

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
# Stops at once: the checks after it would only repeat the failure.
die() { echo "FAIL: $*"; exit 1; }

# The page as plain text (no overstrike, no colour), on lines wide enough that
# no message is broken.
render() {  # file
  local page=$1
  case $page in *.gz) gzip -dc "$page" ;; *) cat "$page" ;; esac |
    groff -man -Tutf8 -rLL=120n -P-cbou 2>/dev/null
}

# Warnings of groff on a page: its standard error when rendered.
page_warnings() {  # file
  local page=$1
  case $page in *.gz) gzip -dc "$page" ;; *) cat "$page" ;; esac |
    groff -man -ww -Tutf8 2>&1 >/dev/null
}

# Runs the binary without argument in an empty directory and checks banner,
# usage line, CR LF line ends, exit status 0, and that no file appears.
check_banner() {  # binary label
  local bin=$1 label=$2 dir status before=$failures
  dir=$(mktemp -d "$scratch/run.XXXXXX")
  (cd "$dir" && "$bin" </dev/null >"$scratch/stdout" 2>"$scratch/stderr")
  status=$?
  [[ $status -eq 0 ]] || fail "$label: exit status $status without an argument, expected 0"
  [[ -s $scratch/stderr ]] && fail "$label: wrote to standard error: $(head -c 200 "$scratch/stderr")"
  local lines i
  mapfile -t lines <"$scratch/stdout"
  [[ ${#lines[@]} -eq 4 ]] ||
    fail "$label: ${#lines[@]} lines without an argument, expected 4 (a banner of 3, the usage line)"
  for i in "${!lines[@]}"; do
    [[ ${lines[$i]} == *$'\r' ]] || fail "$label: line $((i + 1)) does not end with CR LF"
  done
  [[ ${lines[0]:-} == "TALOX   "*"   v$version"$'\r' ]] ||
    fail "$label: title line is '${lines[0]:-}', expected 'TALOX   <title>   v$version'"
  [[ ${lines[2]:-x} == $'\r' ]] || fail "$label: third banner line is not empty"
  [[ ${lines[3]:-} == 'Usage: talox [The_Vorel!_log_file]'$'\r' ]] ||
    fail "$label: usage line is '${lines[3]:-}'"
  [[ -z $(ls -A "$dir") ]] || fail "$label: created files without an argument: $(ls -A "$dir")"
  [[ $(cd "$dir" && "$bin" -V) == "talox $version"$'\r' ]] ||
    fail "$label: -V prints '$(cd "$dir" && "$bin" -V | tr -d '\r')', expected 'talox $version'"
  [[ -z $(ls -A "$dir") ]] || fail "$label: -V created files: $(ls -A "$dir")"
  [[ $failures -eq $before ]] && pass "$label: banner and usage, version $version, exit 0, no file created"
  return 0
}

[[ -n $version ]] || die "no set(TALOX_VERSION ...) in $src/CMakeLists.txt"
grep -q "^\\.TH TALOX 1 \"[0-9]\\{4\\}-[0-9][0-9]-[0-9][0-9]\" \"TALOX v$version\"" "$src/man/talox.1" ||
  fail "the manual page's .TH does not give a date YYYY-MM-DD and TALOX v$version"

# --- cmake --install ---------------------------------------------------------
prefix=$scratch/prefix
if ! "$cmake" --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1; then
  cat "$scratch/install.log"
  die "cmake --install failed"
fi
[[ -x $prefix/bin/talox ]] || fail "cmake --install: no executable bin/talox"
man_installed=
for candidate in "$prefix/share/man/man1/talox.1.gz" "$prefix/share/man/man1/talox.1"; do
  [[ -f $candidate ]] && man_installed=$candidate && break
done
[[ -n $man_installed ]] || fail "cmake --install: no share/man/man1/talox.1 or talox.1.gz"
[[ $failures -eq 0 ]] || exit 1
pass "cmake --install: bin/talox and ${man_installed#"$prefix"/}"

# The installed page is the page of the source tree, byte for byte.
if ! cmp -s <(case $man_installed in *.gz) gzip -dc "$man_installed" ;; *) cat "$man_installed" ;; esac) \
            "$src/man/talox.1"; then
  fail "installed page differs from man/talox.1 (a stale build?)"
fi
check_banner "$prefix/bin/talox" "installed binary"

# --- the manual page ---------------------------------------------------------
warnings=$(page_warnings "$man_installed")
if [[ -n $warnings ]]; then
  fail "groff -man -ww warns about the page:"$'\n'"$warnings"
else
  pass "page renders without warnings"
fi

# The page must show the program's messages as the plain bytes it prints:
# straight quotes, ASCII hyphens, backslashes and carets, not typographic ones.
text=$(render "$man_installed")
missing=0
while IFS= read -r message; do
  [[ -z $message ]] && continue
  if ! grep -qF -- "$message" <<<"$text"; then
    fail "page does not show, as printed: $message"
    missing=1
  fi
done <<'EOF'
Usage: talox [The_Vorel!_log_file]
Waiting for another TALOX run in this directory to end.
Reading Configuration...
Reading file pointer from 'talox.ini'
Cannot read from file 'TALOX.INI'. Creating new.
^D FREQ 'name' founded in 'path'
^D No FREQ found.
Writing file pointer to 'talox.ini'
Working time: hh:mm:ss,cc
Too many areas.
Too many aliases.
Cannot read configuration file 'talox.cfg'
Cannot read from 'talox.cfg':  Line n
Error in 'talox.cfg':  Line n
Cannot find parameter's in file 'talox.cfg'
Cannot create file 'TALOX.INI'
Cannot open file: 'log'
Cannot seek pointer in file 'log'
Cannot read from file 'log'
Cannot read physical file pointer in file 'log'
Cannot close file 'log'
Cannot read file 'control'
Cannot read from 'control':  Line n
Cannot close file 'control'
Cannot open file 'area\FILES.BBS'
Cannot open file 'area\TALOX.TMP'
Cannot read from file 'area\FILES.BBS'
Found counter with length >n
Cannot close file 'area\FILES.BBS'
Cannot close file 'area\TALOX.TMP'
Cannot rename temporary file to 'area\FILES.BBS'
Cannot write to file 'TALOX.INI'
Runtime error n
Z-SEND
H-SEND
Cannot change to directory 'dir'
talox: unknown option '-x'
talox: option '-C' needs a directory
talox: --dry-run, --check, --status and --init exclude each other
Dry run: nothing written to 'talox.ini'
No problem found.
Cannot run as root in a directory others may write
EOF
[[ $missing -eq 0 ]] && pass "page shows every message in plain ASCII"
# The sections in the order of man-pages(7), the page's own (CONFIGURATION
# FILE, RUNNING IT, SECURITY, DIAGNOSTICS) between FILES and BUGS.
sections=$(sed -n 's/^\.SH "\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' "$src/man/talox.1" | paste -sd '|')
expected_sections='NAME|SYNOPSIS|DESCRIPTION|OPTIONS|EXIT STATUS|ENVIRONMENT|FILES|CONFIGURATION FILE|RUNNING IT|SECURITY|DIAGNOSTICS|BUGS|EXAMPLES|AUTHORS|SEE ALSO'
[[ $sections == "$expected_sections" ]] ||
  fail "the page's sections are '$sections', expected '$expected_sections'"
if command -v mandoc >/dev/null 2>&1; then
  lint=$(mandoc -Tlint -W warning "$src/man/talox.1" 2>&1)
  [[ -z $lint ]] && pass "mandoc -Tlint finds nothing to warn about" || fail "mandoc -Tlint:"$'\n'"$lint"
else
  echo "note: mandoc not found; the page is checked by groff alone"
fi

# One quick start: the commands of README.md's are those of the page's.
readme_quick=$(sed -n '/^## Quick start on a board$/,/^## /p' "$src/README.md" | sed -n '/^```sh$/,/^```$/p' | sed '1d;$d')
page_quick=$(awk '/^   Quick start$/ { on = 1; next } on && /^[^ ]|^   [^ ]/ { on = 0 } on' <<<"$text" |
               sed -n 's/^       \([a-z].*\)$/\1/p' | grep -E '^(cd|sudo) ')
[[ -n $readme_quick && $readme_quick == "$page_quick" ]] ||
  fail "the quick start of README.md and of the page differ:"$'\n'"$readme_quick"$'\n'"---"$'\n'"$page_quick"

if command -v man >/dev/null 2>&1; then
  if MANPAGER=cat MANWIDTH=80 man -l "$man_installed" 2>"$scratch/man.err" |
      grep -q 'talox \[-hqV\] \[--plain\] \[-C dir\] \[-n|--check|--status|--init\] \[--\] log'; then
    pass "man -l shows the page"
  else
    fail "man -l does not show the page: $(cat "$scratch/man.err")"
  fi
fi

# --- the Debian package ------------------------------------------------------
config=$build/CPackConfig.cmake
[[ -f $config ]] || die "no $config: is cmake/Install.cmake included?"
pkgdir=$scratch/cpack
mkdir -p "$pkgdir"
if ! (cd "$pkgdir" && "$cpack" -G DEB --config "$config") >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  die "cpack -G DEB failed"
fi
debs=("$pkgdir"/*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || die "cpack made ${#debs[@]} packages, expected one .deb"
deb=${debs[0]}
pass "cpack -G DEB: $(basename "$deb")"

# Exactly these files, under /usr, the page and the changelog compressed;
# nothing that a dependency installs slips in. Only the program and the hook
# are executable.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $6 }' | sort -k2)
expected="-rwxr-xr-x ./usr/bin/talox
-rw-r--r-- ./usr/share/doc/talox/changelog.Debian.gz
-rw-r--r-- ./usr/share/doc/talox/copyright
-rw-r--r-- ./usr/share/doc/talox/examples/talox-board.conf
-rwxr-xr-x ./usr/share/doc/talox/examples/talox-post-session
-rw-r--r-- ./usr/share/doc/talox/examples/talox.cfg
-rw-r--r-- ./usr/share/doc/talox/examples/talox.cron
-rw-r--r-- ./usr/share/doc/talox/examples/talox.logrotate
-rw-r--r-- ./usr/share/doc/talox/examples/talox.service
-rw-r--r-- ./usr/share/doc/talox/examples/talox.timer
-rw-r--r-- ./usr/share/doc/talox/examples/talox@.service
-rw-r--r-- ./usr/share/doc/talox/examples/talox@.timer
-rw-r--r-- ./usr/share/lintian/overrides/talox
-rw-r--r-- ./usr/share/man/man1/talox.1.gz"
if [[ $files != "$expected" ]]; then
  fail "package holds:"$'\n'"$files"$'\n'"expected:"$'\n'"$expected"
else
  pass "package holds the program, its page, copyright, changelog and examples, nothing else"
fi

field() { dpkg-deb -f "$deb" "$1"; }
before_meta=$failures
[[ $(field Package) == talox ]] || fail "Package is '$(field Package)'"
[[ $(field Version) =~ ^"$version"-[0-9]+$ ]] ||
  fail "Version is '$(field Version)', expected $version-N from the project"
[[ $(field Section) == utils ]] || fail "Section is '$(field Section)'"
if command -v dpkg >/dev/null 2>&1; then
  [[ $(field Architecture) == "$(dpkg --print-architecture)" ]] ||
    fail "Architecture is '$(field Architecture)', this machine is $(dpkg --print-architecture)"
fi
[[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] ||
  fail "Maintainer is '$(field Maintainer)', expected 'Name <address>'"
description=$(field Description)
[[ $(head -n1 <<<"$description") =~ [a-z] && $(wc -l <<<"$description") -ge 2 ]] ||
  fail "Description lacks a summary line and a long description: '$description'"
depends=$(field Depends)
depend_names=$(tr ',|' '\n\n' <<<"$depends" | awk '{ print $1 }')
for lib in libc6 libstdc++6 liblockfile1; do
  grep -qxF -- "$lib" <<<"$depend_names" || fail "Depends '$depends' does not name $lib"
done
[[ $failures -eq $before_meta ]] && pass "package metadata: talox $(field Version), $(field Architecture), utils"

# --- the package's binary, unpacked into a scratch root ------------------------
root=$scratch/root
dpkg-deb -x "$deb" "$root" || die "dpkg-deb -x failed"
cmp -s <(gzip -dc "$root/usr/share/man/man1/talox.1.gz") "$src/man/talox.1" ||
  fail "the package's page differs from man/talox.1"
gzip -t "$root/usr/share/man/man1/talox.1.gz" || fail "the package's page is not valid gzip"
check_banner "$root/usr/bin/talox" "packaged binary"

# The package's documents: the changelog's latest entry is this package's
# version; the copyright file is machine-readable and carries the licence of
# LICENSE word for word; the examples are those of the source tree.
doc=$root/usr/share/doc/talox
before_docs=$failures
if gzip -t "$doc/changelog.Debian.gz" 2>/dev/null; then
  latest=$(gzip -dc "$doc/changelog.Debian.gz" | head -n1)
  [[ $latest =~ ^talox\ \(([^\)]+)\)\  && ${BASH_REMATCH[1]} == "$(field Version)" ]] ||
    fail "changelog.Debian begins '$latest', expected the version $(field Version)"
else
  fail "changelog.Debian.gz is missing or not valid gzip"
fi
[[ $(head -n1 "$doc/copyright" 2>/dev/null) == 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ]] ||
  fail "copyright does not begin with the Format line of the machine-readable form"
# The licence's text from "Permission" on; in copyright it is the last
# paragraph, each line indented by one blank and an empty line written ".".
licence_text() { sed 's/^ //; s/^\.$//' | sed -n '/^Permission/,$p'; }
[[ $(licence_text <"$src/LICENSE") == "$(sed -n '/^License: Expat$/,$p' "$doc/copyright" 2>/dev/null |
                                         tail -n +2 | licence_text)" ]] ||
  fail "the licence in copyright differs from LICENSE"
grep -qx 'Copyright (c) 2026 The TALOX developers' "$src/LICENSE" ||
  fail "LICENSE lacks its copyright line"
# An example NAME.in is installed as NAME, naming the program by the path it
# is installed at: /usr/bin in the package, the prefix's bin after
# `cmake --install --prefix`.
same_example() {  # source installed bindir
  local source=$1 installed=$2 bindir=$3
  case $source in
    *.in) cmp -s <(sed "s#@CMAKE_INSTALL_FULL_BINDIR@#$bindir#g" "$source") "$installed" ;;
    *) cmp -s "$source" "$installed" ;;
  esac
}
for example in "$src"/example/setup/*; do
  name=$(basename "$example" .in)
  same_example "$example" "$doc/examples/$name" /usr/bin ||
    fail "the package's examples/$name differs from example/setup/ with the program in /usr/bin"
  same_example "$example" "$prefix/share/doc/talox/examples/$name" "$prefix/bin" ||
    fail "the installed examples/$name differs from example/setup/ with the program in $prefix/bin"
done
grep -rq '@[A-Z_]*@' "$doc/examples" "$prefix/share/doc/talox/examples" &&
  fail "an installed example still holds a placeholder: $(grep -rl '@[A-Z_]*@' "$doc/examples" "$prefix/share/doc/talox/examples")"
[[ $failures -eq $before_docs ]] && pass "copyright, changelog.Debian.gz and examples"

# The examples as the tools that read them take them: the units and their
# timers as systemd checks them, the cron line under a name cron reads, the
# logrotate stanza with what logrotate needs for a log in a directory the
# board's user owns. systemd-analyze verify wants the program a unit starts
# to exist: the copies `cmake --install` made name $prefix/bin/talox, which
# does, and the package's differ from them only in that path (checked above).
examples=$prefix/share/doc/talox/examples
before_units=$failures
for unit in talox.service talox@.service; do
  grep -qx 'Type=oneshot' "$doc/examples/$unit" || fail "$unit is not Type=oneshot"
  grep -Eqx 'User=[a-z_][a-z0-9_-]*' "$doc/examples/$unit" || fail "$unit names no User="
done
grep -Eqx 'WorkingDirectory=/.+' "$doc/examples/talox.service" || fail "talox.service has no WorkingDirectory="
grep -Eqx 'ExecStart=/usr/bin/talox -q [^ ]+' "$doc/examples/talox.service" ||
  fail "talox.service does not run '/usr/bin/talox -q LOG'"
grep -qx 'EnvironmentFile=/etc/talox/%i.conf' "$doc/examples/talox@.service" ||
  fail "talox@.service does not read /etc/talox/%i.conf"
grep -qxF 'ExecStart=/usr/bin/talox -q -C ${TALOX_DIR} -- ${TALOX_LOG}' "$doc/examples/talox@.service" ||
  fail "talox@.service does not run '/usr/bin/talox -q -C \${TALOX_DIR} -- \${TALOX_LOG}'"
for timer in talox.timer talox@.timer; do
  grep -qx 'Persistent=true' "$doc/examples/$timer" || fail "$timer is not Persistent=true"
done
grep -Eqx 'TALOX_DIR=/.+' "$doc/examples/talox-board.conf" && grep -Eqx 'TALOX_LOG=.+' "$doc/examples/talox-board.conf" ||
  fail "talox-board.conf does not set TALOX_DIR and TALOX_LOG"

# The placeholders agree: the sandbox of each unit lets a run write the
# working directory it is given and every area of the example talox.cfg.
writable() {  # unit path: whether a ReadWritePaths= of the unit holds path
  local unit=$1 path=$2 allowed
  for allowed in $(sed -n 's/^ReadWritePaths=//p' "$unit"); do
    allowed=${allowed#-}
    [[ $path == "$allowed" || $path == "${allowed%/}"/* ]] && return 0
  done
  return 1
}
areas=$(tr -d '\r' <"$doc/examples/talox.cfg" | awk 'toupper($1) == "AREACFG" { print $2 }')
for unit in talox.service talox@.service; do
  case $unit in
    talox.service) dir=$(sed -n 's/^WorkingDirectory=//p' "$doc/examples/$unit") ;;
    *) dir=$(sed -n 's/^TALOX_DIR=//p' "$doc/examples/talox-board.conf") ;;
  esac
  for path in $dir $areas; do
    writable "$doc/examples/$unit" "$path" || fail "$unit: no ReadWritePaths= lets a run write $path"
  done
done

if command -v systemd-analyze >/dev/null 2>&1; then
  # verify exits 0 on a key it does not know: every line it prints about
  # these units is a failure.
  verdict=$(MANPATH=$prefix/share/man systemd-analyze verify "$examples/talox.service" "$examples/talox.timer" \
              "$examples/talox@board.service" "$examples/talox@board.timer" 2>&1)
  status=$?
  [[ $status -eq 0 ]] || fail "systemd-analyze verify exited $status: $verdict"
  grep -i talox <<<"$verdict" && fail "systemd-analyze verify complains about the units"
  # The sandbox: the exposure systemd-analyze gives each unit, 0.0 to 10.0,
  # stays at what the units reach now (0.5); --threshold counts in tenths.
  if systemd-analyze security --help 2>&1 | grep -q -- '--offline'; then
    for unit in talox.service talox@board.service; do
      report=$(systemd-analyze security --offline=true --threshold=5 "$examples/$unit" 2>&1)
      status=$?
      exposure=$(sed -n 's/^.*Overall exposure level for [^:]*: \([0-9.]*\).*$/\1/p' <<<"$report")
      if [[ $status -ne 0 || -z $exposure ]]; then
        fail "systemd-analyze security: $unit is exposed above 0.5:"$'\n'"$(grep -v '^✓' <<<"$report")"
      else
        pass "systemd-analyze security: $unit at $exposure"
      fi
    done
  else
    echo "note: this systemd-analyze has no security --offline; the sandbox is not rated"
  fi
else
  echo "note: systemd-analyze not found; the units are not verified"
fi
grep -q '/etc/cron\.d/talox\b' "$doc/examples/talox.cron" ||
  fail "talox.cron does not say to copy it as /etc/cron.d/talox"
grep -q '/etc/cron\.d/talox\.' "$doc/examples/talox.cron" "$src/README.md" "$src/man/talox.1" &&
  fail "a cron file named with a dot is suggested, which cron skips"
cron_line=$(grep -Ev '^[[:space:]]*(#|$)' "$doc/examples/talox.cron")
[[ $(wc -w <<<"$cron_line") -ge 7 && $(awk '{ print $6, $7 }' <<<"$cron_line") == "bbs /usr/bin/talox" ]] ||
  fail "talox.cron's line is not 'm h dom mon dow user /usr/bin/talox ...': $cron_line"
grep -Eq '^[[:space:]]+su [^ ]+ [^ ]+$' "$doc/examples/talox.logrotate" || fail "talox.logrotate has no su line"
grep -Eq '^[[:space:]]+create [0-7]{4} [^ ]+ [^ ]+$' "$doc/examples/talox.logrotate" ||
  fail "talox.logrotate has no create line"
grep -Eq '^[[:space:]]+prerotate$' "$doc/examples/talox.logrotate" || fail "talox.logrotate has no prerotate"
grep -Eq '^[[:space:]]+/usr/bin/talox -q ' "$doc/examples/talox.logrotate" ||
  fail "talox.logrotate does not run /usr/bin/talox -q"
[[ $failures -eq $before_units ]] && pass "examples: the units and timers verify, the cron name and the logrotate stanza"

# A binary as Debian builds it: position-independent, relocations read-only
# and bound at start-up, a stack protector, stripped, no compiler notes.
if command -v readelf >/dev/null 2>&1; then
  before_elf=$failures
  elf=$root/usr/bin/talox
  readelf -h "$elf" | grep -q 'Type: *DYN' || fail "the binary is not position-independent"
  readelf -lW "$elf" | grep -q 'GNU_RELRO' || fail "the binary has no read-only relocations"
  readelf -d "$elf" | grep -Eq 'BIND_NOW|FLAGS_1.*NOW' || fail "the binary does not bind at start-up"
  readelf --dyn-syms -W "$elf" | grep -q '__stack_chk_fail' || fail "the binary has no stack protector"
  sections=$(readelf -SW "$elf")
  grep -q ' \.symtab ' <<<"$sections" && fail "the binary is not stripped"
  grep -q ' \.comment ' <<<"$sections" && fail "the binary has a .comment section"
  [[ $failures -eq $before_elf ]] && pass "the binary is hardened and stripped"
else
  echo "note: readelf not found; the binary's hardening is left to lintian"
fi

# lintian as a Debian maintainer runs it: no error, no warning, and none of
# the tags about a binary built without the usual hardening or left with
# notes it does not need (those are only informational).
if command -v lintian >/dev/null 2>&1; then
  lintian --info --display-info "$deb" >"$scratch/lintian.out" 2>"$scratch/lintian.err"
  complaints=$(grep -E '^(E|W): |^I: [^ ]+ (hardening-|binary-has-unneeded-section|unstripped-)' "$scratch/lintian.out")
  if [[ -n $complaints ]]; then
    fail "lintian:"$'\n'"$complaints"
  elif grep -q '^E: ' "$scratch/lintian.err"; then
    fail "lintian did not run: $(grep '^E: ' "$scratch/lintian.err" | head -n 3)"
  else
    pass "lintian reports no error and no warning"
  fi
else
  echo "SKIP: lintian not found; the package is not checked by lintian"
fi

# --- EXAMPLE BOARD -----------------------------------------------------------
# The packaged binary runs the board shipped in example/, on a copy of it. The
# mailer's log is the example's file ending in .log; a first run counts (FREQ
# lines), a second run on the same log counts nothing new.
# Adjust here when the example board's layout changes.
if [[ -f $src/example/talox.cfg ]]; then
  board=$scratch/board before_board=$failures
  cp -R "$src/example" "$board"
  log=$(cd "$board" && find . -maxdepth 1 -type f -iname '*.log' | sort | head -n1)
  if [[ -z $log ]]; then
    fail "example board: no *.log file beside talox.cfg"
  else
    (cd "$board" && "$root/usr/bin/talox" "$log" >"$scratch/board1.out" 2>&1)
    status=$?
    [[ $status -eq 0 ]] || fail "example board: first run exited $status: $(tr -d '\r' <"$scratch/board1.out" | tail -n 3)"
    grep -q $'^\x04 FREQ \'' "$scratch/board1.out" || fail "example board: first run counted nothing"
    (cd "$board" && "$root/usr/bin/talox" "$log" >"$scratch/board2.out" 2>&1)
    status=$?
    [[ $status -eq 0 ]] || fail "example board: second run exited $status"
    grep -q $'^\x04 No FREQ found.\r$' "$scratch/board2.out" ||
      fail "example board: the second run on the same log counted again"
    [[ $failures -eq $before_board ]] && pass "example board: counted once, the second run counts nothing"

    # The packaged post-session hook on a fresh copy, from elsewhere, with the
    # board and the log given by environment: it prints what a run in the
    # board prints of the FREQ lines, behind the notice that talox.ini is
    # created, and nothing else; its second run prints nothing at all.
    hooked=$scratch/hooked before_hook=$failures
    cp -R "$src/example" "$hooked"
    elsewhere=$(mktemp -d "$scratch/elsewhere.XXXXXX")
    hook() {
      (cd "$elsewhere" && TALOX="$root/usr/bin/talox" TALOX_DIR="$hooked" TALOX_LOG="$log" \
        sh "$doc/examples/talox-post-session" >"$scratch/$1" 2>&1)
    }
    hook hook1.out
    status=$?
    [[ $status -eq 0 ]] || fail "hook: first run exited $status: $(tr -d '\r' <"$scratch/hook1.out" | tail -n 3)"
    { printf "Cannot read from file 'TALOX.INI'. Creating new.\r\n"
      grep $'^\x04 FREQ \'' "$scratch/board1.out"; } >"$scratch/hook1.expected"
    cmp -s "$scratch/hook1.out" "$scratch/hook1.expected" ||
      fail "hook: first run printed"$'\n'"$(cat -v "$scratch/hook1.out")"$'\n'"expected"$'\n'"$(cat -v "$scratch/hook1.expected")"
    for list in files/docs/files.bbs files/games/files.bbs files/utils/files.bbs; do
      cmp -s "$board/$list" "$hooked/$list" || fail "hook: $list differs from the run in the board"
    done
    [[ -f $hooked/talox.ini && -z $(ls -A "$elsewhere") ]] ||
      fail "hook: talox.ini is not in the board, or the run left files where it was started"
    hook hook2.out
    status=$?
    [[ $status -eq 0 && ! -s $scratch/hook2.out ]] ||
      fail "hook: second run exited $status and printed '$(cat -v "$scratch/hook2.out")'"
    [[ $failures -eq $before_hook ]] && pass "hook: a quiet run in the board prints only what it counted"
  fi
else
  echo "note: example/talox.cfg not present yet; the example board run is not checked"
fi
# --- end of EXAMPLE BOARD ----------------------------------------------------

# --- the units' system call filter ------------------------------------------
# Every system call of a run on the example board (each list rewritten with
# its owner, group and ACL kept, a mask's directory listed, talox.ini made)
# and of a second run that counts nothing is one that the SystemCallFilter=
# lines of the units let through: a call they left out would fail under
# systemd with EPERM. The filter is worked out from those lines in order (the
# first names what is allowed, a line with ~ takes away, a later one adds
# back), with the groups as this systemd defines them.
syscall_set() {  # @group or name: its system calls, one a line
  local item
  case $1 in
    @*) systemd-analyze syscall-filter "$1" 2>/dev/null | tail -n +2 | sed 's/#.*//' | tr -s ' \t' '\n' |
          grep -v '^$' | while read -r item; do syscall_set "$item"; done ;;
    *) echo "$1" ;;
  esac
}
# A sanitizer build makes system calls of its own (and its leak check
# cannot run under ptrace): the filter is checked on a plain build only.
if grep -qa -e __asan_init -e __ubsan_handle "$prefix/bin/talox"; then
  echo "note: a sanitizer build; the units' system call filter is checked on a plain build"
elif [[ -f $src/example/talox.cfg ]] && command -v strace >/dev/null 2>&1 && command -v systemd-analyze >/dev/null 2>&1; then
  before_filter=$failures
  for unit in talox.service talox@.service; do
    : >"$scratch/allowed"
    while IFS= read -r value; do
      case $value in
        '~'*) for item in ${value#\~}; do syscall_set "$item"; done | sort -u >"$scratch/taken"
              comm -23 "$scratch/allowed" "$scratch/taken" >"$scratch/kept" ;;
        *) { cat "$scratch/allowed"; for item in $value; do syscall_set "$item"; done; } | sort -u >"$scratch/kept" ;;
      esac
      mv "$scratch/kept" "$scratch/allowed"
    done < <(sed -n 's/^SystemCallFilter=//p' "$examples/$unit")
    cp "$scratch/allowed" "$scratch/allowed.$unit"
  done
  cmp -s "$scratch/allowed.talox.service" "$scratch/allowed.talox@.service" ||
    fail "talox.service and talox@.service filter different system calls"
  traced=$scratch/traced
  cp -R "$src/example" "$traced"
  log=$(cd "$traced" && find . -maxdepth 1 -type f -iname '*.log' | sort | head -n1)
  for run in 1 2; do
    (cd "$traced" && strace -f -qq -o "$scratch/strace.$run" "$prefix/bin/talox" -q "$log" >"$scratch/traced.$run" 2>&1)
    status=$?
    [[ $status -eq 0 ]] || fail "traced run $run exited $status: $(tr -d '\r' <"$scratch/traced.$run" | tail -n 3)"
  done
  grep -q $'^\x04 FREQ \'' "$scratch/traced.1" || fail "traced run 1 counted nothing"
  calls=$(sed -n 's/^[0-9]* *\([a-z_0-9]*\)(.*/\1/p' "$scratch/strace.1" "$scratch/strace.2" | sort -u)
  [[ -n $calls ]] || fail "strace recorded no system call"
  refused=$(comm -23 <(echo "$calls") "$scratch/allowed.talox.service" | tr '\n' ' ')
  [[ -z $refused ]] || fail "the units' SystemCallFilter= refuses what a run calls: $refused"
  [[ $failures -eq $before_filter ]] &&
    pass "the units' system call filter lets through all $(wc -l <<<"$calls") calls of two runs"
else
  echo "note: strace or systemd-analyze not found; the units' system call filter is not checked"
fi

if [[ $failures -ne 0 ]]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all install checks passed"
