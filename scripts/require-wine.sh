#!/usr/bin/env bash
# Makes sure Wine can run 32-bit Windows programs here, with Xvfb, xdotool and
# ImageMagick for the error box. Some virtual machines cannot execute 32-bit
# x86 code at all (the kernel answers "Exec format error"); there 32-bit Linux
# programs, Wine's own loader among them, run through qemu's user-mode
# emulator, registered with the kernel's binfmt_misc. qemu older than 8 makes
# every Wine start take most of a minute, so on Debian 12 it comes from the
# release's backports, fetched from the same mirror (or proxy) and with the same
# key as the machine's own Debian sources.
#
# Exits 0 once Wine's 32-bit loader runs. Otherwise it exits 1 and says why on
# stderr; without root it also names the command that would set it up.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "require-wine: $*" >&2; exit 1; }

"$here/require-packages.sh" $(cat "$here/e2e-packages.txt") || fail "the packages Wine needs are not installed"

# The HTTPS tests reach their own server on the loopback address as "localhost", the name their
# throwaway certificate is made for. A bare system (a debootstrap root) has no /etc/hosts, and then
# that name does not resolve at all.
if ! getent hosts localhost >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ]; then
    printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >>/etc/hosts
  else
    fail "the name localhost does not resolve; as root: printf '127.0.0.1\\tlocalhost\\n' >> /etc/hosts"
  fi
fi

binfmt=/proc/sys/fs/binfmt_misc
loader=/usr/lib/wine/wine
[ -x "$loader" ] || fail "$loader is missing although wine32:i386 is installed"
qemu_binary() { command -v qemu-i386 || command -v qemu-i386-static || true; }
qemu_major() {
  local qemu
  qemu=$(qemu_binary)
  [ -n "$qemu" ] && "$qemu" --version 2>/dev/null | sed -n 's/^qemu-i386[-a-z]* version \([0-9]*\).*/\1/p'
}
qemu_recent() { local major; major=$(qemu_major || true); [ -n "$major" ] && [ "$major" -ge 8 ]; }
emulated() { [ -r "$binfmt/qemu-i386" ] && [ "$(head -n 1 "$binfmt/qemu-i386")" = enabled ]; }

if timeout 120 "$loader" --version >/dev/null 2>&1; then
  # Natively, or through an emulator recent enough to be of use.
  if ! emulated || qemu_recent; then exit 0; fi
  reason="32-bit programs run through qemu-i386 $(qemu_major || echo '(unknown version)'), older than 8: every Wine start would take most of a minute"
else
  reason="this machine cannot run 32-bit x86 programs ($loader --version fails), so they must run through qemu-i386"
fi

# The machine's apt sources, one-line (sources.list, *.list) and deb822
# (*.sources), in the order apt reads them.
one_line_files() { for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do [ -f "$f" ] && echo "$f"; done; true; }
deb822_files() { for f in /etc/apt/sources.list.d/*.sources; do [ -f "$f" ] && echo "$f"; done; true; }

# Both programs take SUITE (entries of type deb whose suites include it and
# whose components include main), MODE "uris" (print each entry's first
# address) or "write" (print the entry whose address is URI as an entry for
# NEW_SUITE, main only, keeping every other field, Signed-By among them).
one_line_awk='
/^[ \t]*#/ || $1 != "deb" { next }
{
  i = 2; options = ""
  if ($2 ~ /^\[/) {
    for (; i <= NF; i++) { options = options (options == "" ? "" : " ") $i; if ($i ~ /\]$/) { i++; break } }
  }
  address = $i; main = 0
  for (j = i + 2; j <= NF && $j !~ /^#/; j++) if ($j == "main") main = 1
  if ($(i + 1) != suite || !main) next
  if (mode == "uris") print address
  else if (address == uri) { print "deb " (options == "" ? "" : options " ") address " " new_suite " main"; exit }
}'
deb822_awk='
function has(list, word,   n, parts, k) {
  n = split(list, parts, /[ \t]+/)
  for (k = 1; k <= n; k++) if (parts[k] == word) return 1
  return 0
}
{
  delete value; n = 0; name = ""
  for (i = 1; i <= NF; i++) {
    line = $i
    if (line ~ /^#/) continue
    if (line ~ /^[ \t]/) { if (name != "") { value[name] = value[name] " " line; text[n] = text[n] "\n" line }; continue }
    colon = index(line, ":")
    if (!colon) continue
    name = tolower(substr(line, 1, colon - 1)); value[name] = substr(line, colon + 1)
    key[++n] = name; text[n] = line
  }
  if (!has(value["types"], "deb") || !has(value["suites"], suite) || !has(value["components"], "main")) next
  if (tolower(value["enabled"]) ~ /no/) next
  split(value["uris"], uris, /[ \t]+/)
  address = uris[1] == "" ? uris[2] : uris[1]
  if (mode == "uris") { print address; next }
  if (address != uri) next
  for (k = 1; k <= n; k++) {
    if (key[k] == "types") print "Types: deb"
    else if (key[k] == "suites") print "Suites: " new_suite
    else if (key[k] == "components") print "Components: main"
    else print text[k]
  }
  exit
}'
source_uris() {  # SUITE: the address of every enabled Debian-style entry for SUITE
  local file
  for file in $(one_line_files); do awk -v suite="$1" -v mode=uris "$one_line_awk" "$file"; done
  for file in $(deb822_files); do awk -v suite="$1" -v mode=uris -v RS= -v FS='\n' "$deb822_awk" "$file"; done
}
debian_origin_uri() {  # SUITE: the first address apt's lists show as Debian's own archive for SUITE
  apt-get indextargets --format '$(RELEASE) $(ORIGIN) $(LABEL) $(REPO_URI)' 2>/dev/null |
    awk -v suite="$1" '$1 == suite && $2 == "Debian" && $3 == "Debian" { print $4; exit }'
}
backports_entry() {  # CODENAME: writes an apt source for CODENAME-backports, made from the machine's own
  local codename=$1 wanted chosen="" uri file
  wanted=$(debian_origin_uri "$codename")
  for uri in $(source_uris "$codename"); do
    [ -n "$chosen" ] || chosen=$uri
    if [ -n "$wanted" ] && [ "${uri%/}" = "${wanted%/}" ]; then chosen=$uri; break; fi
  done
  [ -n "$chosen" ] || return 1
  for file in $(deb822_files); do
    awk -v suite="$codename" -v mode=write -v uri="$chosen" -v new_suite="$codename-backports" \
        -v RS= -v FS='\n' "$deb822_awk" "$file" > /etc/apt/sources.list.d/"$codename"-backports.sources
    [ -s /etc/apt/sources.list.d/"$codename"-backports.sources ] && { echo "$chosen (deb822)"; return 0; }
    rm -f /etc/apt/sources.list.d/"$codename"-backports.sources
  done
  for file in $(one_line_files); do
    awk -v suite="$codename" -v mode=write -v uri="$chosen" -v new_suite="$codename-backports" \
        "$one_line_awk" "$file" > /etc/apt/sources.list.d/"$codename"-backports.list
    [ -s /etc/apt/sources.list.d/"$codename"-backports.list ] && { echo "$chosen (one-line)"; return 0; }
    rm -f /etc/apt/sources.list.d/"$codename"-backports.list
  done
  return 1
}

if [ "$(id -u)" -ne 0 ]; then
  echo "require-wine: $reason." >&2
  echo "Setting that up (qemu-user-static from backports if needed, registered with binfmt_misc) needs root:" >&2
  echo "  sudo $here/require-wine.sh" >&2
  exit 1
fi

echo "Enabling 32-bit x86 emulation for Wine (qemu-i386 through binfmt_misc): $reason"
log=/tmp/tarvex-wine-setup.log
: > "$log"
step() {  # DESCRIPTION COMMAND...: runs COMMAND, time-limited, or fails with its log
  local what=$1; shift
  timeout 900 "$@" >>"$log" 2>&1 || { tail -n 20 "$log" >&2; fail "failed to $what ($*)"; }
}
if ! qemu_recent; then
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || fail "cannot tell this Debian release's code name from /etc/os-release"
  if [ -z "$(source_uris "$codename-backports")" ]; then
    added=$(backports_entry "$codename") ||
      fail "no apt source of type deb for '$codename' with component main in /etc/apt/sources.list{,.d/*.list,.d/*.sources}, to take $codename-backports from"
    echo "Added $codename-backports from $added to /etc/apt/sources.list.d"
  fi
  step "update the package lists" apt-get update
  step "install qemu-user-static from $codename-backports" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y --no-install-recommends -t "$codename-backports" qemu-user-static
  qemu_recent || fail "qemu-i386 from $codename-backports is version '$(qemu_major || true)', not 8 or newer"
fi
qemu=$(qemu_binary)
mountpoint -q "$binfmt" || step "mount binfmt_misc" mount -t binfmt_misc binfmt_misc "$binfmt"
if [ -e "$binfmt/qemu-i386" ]; then step "remove the old qemu-i386 registration" sh -c "echo -1 > $binfmt/qemu-i386"; fi
# i386 ELF executables and shared objects; F: the kernel opens the emulator now, so it works in any root.
magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
step "register $qemu with binfmt_misc" sh -c "printf '%s' ':qemu-i386:M::$magic:$mask:$qemu:F' > $binfmt/register"
timeout 300 "$loader" --version >/dev/null 2>&1 || fail "Wine's 32-bit loader still does not run through $qemu"
