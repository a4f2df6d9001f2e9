#!/usr/bin/env bash
# Installs, only when missing, the Debian packages that the build and the tests need.
set -euo pipefail

packages=(
  gcc-arm-none-eabi libnewlib-arm-none-eabi binutils-arm-none-eabi
  libunicorn-dev
  cmake ninja-build make g++ pkg-config python3
  googletest libgtest-dev libgmock-dev libbenchmark-dev
)

# One query for all of them: the installed ones, by name (dpkg-query fails when it knows one of them not at all).
installed=" $({ dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true; } |
  awk '$2 " " $3 " " $4 == "install ok installed" { printf "%s ", $1 }')"
missing=()
for p in "${packages[@]}"; do
  [[ "$installed" == *" $p "* ]] || missing+=("$p")
done

[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
