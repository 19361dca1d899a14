#!/bin/sh
# Writes the manual page of a tool with help2man, from the tool's own --help and --version.
#
#   manpage.sh TOOL OUTPUT.gz
#
# The help texts are laid out as manual pages already (NAME, SYNOPSIS, DESCRIPTION, OPTIONS, ...
# at the left margin, the text below them indented). help2man reads the GNU layout, so the text
# is put into its terms on the way: the NAME line becomes --name, the SYNOPSIS lines "Usage:"
# lines, DESCRIPTION the start of the page and every other heading a section of its own.
set -eu
if [ "$1" = --filter ]; then
  # help2man runs "manpage.sh --filter TOOL --help" and "... --version".
  if [ "$3" = --version ]; then exec "$2" --version; fi
  "$2" --help | awk '
    /^[A-Z][A-Z ]*$/ { section = $0; first = 1; next }
    section == "NAME" { next }
    section == "SYNOPSIS" {
      if ($0 == "") { if (open) printf "\n"; open = 0; print; next }
      line = $0; sub(/^ +/, "", line)
      if (line ~ /^\[/ || line ~ /^\|/) { printf " %s", line; next }   # continues the line above
      if (open) printf "\n"
      printf "%s %s", first ? "Usage:" : "  or:", line; first = 0; open = 1; next
    }
    section == "DESCRIPTION" { print; next }
    section == "EXAMPLES" && NF { sub(/^ */, "&$ ") }   # one command a line, as typed
    first { if (section != "") printf "*%s*\n", section; first = 0 }
    { print }
    END { if (open) printf "\n" }'
  exit
fi
tool=$1 output=$2
page=${output%.gz}
name=$("$tool" --help | awk 'section == "NAME" && NF { sub(/^ *[^ ]+ - /, ""); print; exit }
  /^[A-Z][A-Z ]*$/ { section = $0 }')
help2man --no-info --section=1 --name="$name" --output="$page" \
  --help-option=--help --version-option=--version "sh '$0' --filter '$tool'"
# Compressed as Debian keeps its manual pages: no name or time stamp in the header.
gzip -9nf "$page"
