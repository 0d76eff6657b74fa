#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need,
# and only those that are missing, so a second run is quick.
set -euo pipefail
want=(build-essential cmake pkg-config libgtest-dev
      libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev libssl-dev libpcre2-dev libre2-dev
      libx11-dev xvfb xauth git bash)
if [ "${1:-}" = "--tests" ]; then
  want+=(gh zsh dbus-daemon clangd locales)
  # npm (with Node.js) for the language servers below, unless a Node.js is already there.
  command -v npm >/dev/null || want+=(nodejs npm)
fi
missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
if [ "${1:-}" = "--tests" ]; then
  # German and French locales: the tests run git in them to check that the
  # program reads git the same in any language. Made only when missing.
  for loc in de_DE fr_FR; do
    if ! locale -a 2>/dev/null | grep -qix "$loc.utf-\?8"; then
      SUDO=""
      [ "$(id -u)" -eq 0 ] || SUDO="sudo"
      echo "Generating the $loc.UTF-8 locale"
      $SUDO localedef -i "$loc" -f UTF-8 "$loc.UTF-8"
    fi
  done
  # Language servers the tests run for real, from npm when missing.
  npm_missing=()
  command -v pyright-langserver >/dev/null || npm_missing+=(pyright)
  command -v bash-language-server >/dev/null || npm_missing+=(bash-language-server)
  if [ ${#npm_missing[@]} -gt 0 ]; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    echo "Installing from npm: ${npm_missing[*]}"
    $SUDO npm install -g --no-fund --no-audit "${npm_missing[@]}"
  fi
fi
