#!/usr/bin/env bash
# Prints "<cc> <cxx>": the newest clang installed, 16 or later (std::expected
# in libstdc++ 12 needs clang 16). The sanitizer and fuzzing builds use it.
for v in 19 18 17 16; do
  if command -v "clang++-$v" >/dev/null; then echo "clang-$v clang++-$v"; exit 0; fi
done
echo "clang 16 or later is needed (package clang-16)" >&2
exit 1
