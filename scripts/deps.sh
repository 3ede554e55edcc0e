#!/usr/bin/env bash
# Installs the Debian packages that building TALOX and its tests needs, when
# any is missing (as root, or through sudo), and nothing when all are there.
#
#   bash scripts/deps.sh [PACKAGE...]
#
# Further packages named on the command line are installed the same way
# (.ci/run adds what the sanitizer run, the fuzz targets and the package
# test need).
set -euo pipefail
need=()
for pkg in cmake g++ make libgtest-dev liblockfile-dev "$@"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
[ ${#need[@]} -eq 0 ] && exit 0
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "deps.sh: missing ${need[*]}; install them as root (apt-get install ${need[*]})" >&2
    exit 2
  fi
  sudo=(sudo)
fi
echo "== Installing ${need[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q >&2
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${need[@]}" >&2
