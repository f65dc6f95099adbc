#!/usr/bin/env bash
# install-deps.sh: installs, as root and only when missing, the Debian packages that the
# builds and tests need.  Not root: prints what is missing and goes on.
set -euo pipefail

packages=(cmake ninja-build g++ g++-multilib googletest libgtest-dev libgmock-dev
          libssl-dev libssl-dev:i386 openssl nginx lighttpd tinyproxy squid nodejs curl wget pkgconf
          clang libclang-rt-14-dev libbenchmark-dev
          apache2 libapache2-mod-auth-gssapi krb5-kdc krb5-admin-server krb5-user
          libgssapi-krb5-2 libgssapi-krb5-2:i386)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (install them as root): ${missing[*]}" >&2
  exit 0
fi
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
