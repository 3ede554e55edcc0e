#!/usr/bin/env bash
# Checks what a board's operator gets: the installed tree, the manual page, the
# Debian package (its documents, its examples, lintian's verdict) and the
# binary inside it, with the post-session hook run on the example board.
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
grep -q "^\\.TH TALOX 1 \"[^\"]*\" \"TALOX v$version\"" "$src/man/talox.1" ||
  fail "the manual page's .TH does not name TALOX v$version"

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
for section in NAME SYNOPSIS DESCRIPTION 'QUICK START' OPTIONS CONFIGURATION 'RUNNING IT' \
               FILES SECURITY EXAMPLES 'EXIT STATUS' DIAGNOSTICS BUGS 'SEE ALSO' AUTHORS; do
  grep -qx -- "$section" <<<"$text" || fail "page has no section $section"
done

if command -v man >/dev/null 2>&1; then
  if MANPAGER=cat MANWIDTH=80 man -l "$man_installed" 2>"$scratch/man.err" |
      grep -q 'talox \[-hqV\] \[-C dir\] \[-n|--check|--status|--init\] \[--\] log'; then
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
-rwxr-xr-x ./usr/share/doc/talox/examples/talox-post-session
-rw-r--r-- ./usr/share/doc/talox/examples/talox.cfg
-rw-r--r-- ./usr/share/doc/talox/examples/talox.cron
-rw-r--r-- ./usr/share/doc/talox/examples/talox.logrotate
-rw-r--r-- ./usr/share/doc/talox/examples/talox.service
-rw-r--r-- ./usr/share/doc/talox/examples/talox.timer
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
for example in "$src"/example/setup/*; do
  cmp -s "$example" "$doc/examples/$(basename "$example")" ||
    fail "the package's examples/$(basename "$example") differs from example/setup/"
done
[[ $failures -eq $before_docs ]] && pass "copyright, changelog.Debian.gz and examples"

# The examples as the tools that read them take them: the unit and its timer
# as systemd checks them (with the packaged program and page), the cron line
# under a name cron reads, the logrotate stanza with what logrotate needs for
# a log in a directory the board's user owns.
before_units=$failures
grep -qx 'Type=oneshot' "$doc/examples/talox.service" || fail "talox.service is not Type=oneshot"
grep -Eqx 'User=[a-z_][a-z0-9_-]*' "$doc/examples/talox.service" || fail "talox.service names no User="
grep -Eqx 'WorkingDirectory=/.+' "$doc/examples/talox.service" || fail "talox.service has no WorkingDirectory="
grep -Eqx 'ExecStart=/usr/bin/talox -q [^ ]+' "$doc/examples/talox.service" ||
  fail "talox.service does not run 'talox -q LOG'"
grep -qx 'Persistent=true' "$doc/examples/talox.timer" || fail "talox.timer is not Persistent=true"
if command -v systemd-analyze >/dev/null 2>&1; then
  units=$scratch/units
  mkdir -p "$units"
  sed "s#^ExecStart=/usr/bin/talox #ExecStart=$root/usr/bin/talox #; s#^WorkingDirectory=.*#WorkingDirectory=$scratch#" \
    "$doc/examples/talox.service" >"$units/talox.service"
  cp "$doc/examples/talox.timer" "$units/talox.timer"
  verdict=$(MANPATH=$root/usr/share/man systemd-analyze verify "$units/talox.service" "$units/talox.timer" 2>&1) ||
    fail "systemd-analyze verify: $verdict"
else
  echo "note: systemd-analyze not found; the units are not verified"
fi
grep -q '/etc/cron\.d/talox\b' "$doc/examples/talox.cron" ||
  fail "talox.cron does not say to copy it as /etc/cron.d/talox"
grep -q '/etc/cron\.d/talox\.' "$doc/examples/talox.cron" "$src/README.md" "$src/man/talox.1" &&
  fail "a cron file named with a dot is suggested, which cron skips"
cron_line=$(grep -Ev '^[[:space:]]*(#|$)' "$doc/examples/talox.cron")
[[ $(wc -w <<<"$cron_line") -ge 7 && $(awk '{ print $6, $7 }' <<<"$cron_line") == "bbs talox" ]] ||
  fail "talox.cron's line is not 'm h dom mon dow user talox ...': $cron_line"
grep -Eq '^[[:space:]]+su [^ ]+ [^ ]+$' "$doc/examples/talox.logrotate" || fail "talox.logrotate has no su line"
grep -Eq '^[[:space:]]+create [0-7]{4} [^ ]+ [^ ]+$' "$doc/examples/talox.logrotate" ||
  fail "talox.logrotate has no create line"
grep -Eq '^[[:space:]]+prerotate$' "$doc/examples/talox.logrotate" || fail "talox.logrotate has no prerotate"
[[ $failures -eq $before_units ]] && pass "examples: the unit and timer verify, the cron name and the logrotate stanza"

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

if [[ $failures -ne 0 ]]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all install checks passed"
