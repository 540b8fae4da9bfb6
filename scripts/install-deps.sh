#!/usr/bin/env bash
# Installs the Debian packages ORBELLE needs to build, test and run its demo.
# Idempotent: packages already present are left as they are. Installing
# needs root: it runs as it is for root, through sudo for anyone else.
# scripts/run.sh and scripts/test.sh call it first.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
mapfile -t pkgs < <(tr -s ' \n' '\n' < "$here/.ci/packages" | sed '/^$/d')
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "All ${#pkgs[@]} packages are installed."
  exit 0
fi
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "These packages are missing: ${missing[*]}" >&2
    echo "Installing them needs root, and there is no sudo here: run" >&2
    echo "  su -c '$here/scripts/install-deps.sh'" >&2
    echo "once, then this command again." >&2
    exit 1
  fi
  sudo="sudo"
fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
