#!/usr/bin/env python3
"""Fails when an include climbs the layers or reaches past the platform's one header.

Layers from the bottom: common, disk, partitions, usage, report, stream, app. A file
may include headers of its own layer and of the layers below it. Above the
platform only platform/os2.h may be included; the platform itself includes its
own headers and the byte helpers of common, nothing above.
"""
import pathlib
import re
import sys

LAYERS = ["common", "disk", "partitions", "usage", "report", "stream", "app"]
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def problems(root):
    found = []
    for layer in LAYERS + ["platform"]:
        for path in sorted((root / layer).rglob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            for target in INCLUDE.findall(path.read_text(errors="replace")):
                where = f"{path.relative_to(root)} includes {target}"
                head = target.split("/")[0] if "/" in target else None
                if layer == "platform":
                    if head not in (None, "platform") and target != "common/le_bytes.h":
                        found.append(f"{where}: the platform includes nothing above it")
                    continue
                if head is None:
                    found.append(f"{where}: headers are named by their folder")
                elif head == "platform":
                    if target != "platform/os2.h":
                        found.append(f"{where}: only platform/os2.h is seen above the platform")
                elif head not in LAYERS:
                    found.append(f"{where}: not a layer")
                elif LAYERS.index(head) > LAYERS.index(layer):
                    found.append(f"{where}: {layer} sits below {head}")
    return found


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    found = problems(root)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
