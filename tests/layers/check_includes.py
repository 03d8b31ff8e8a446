#!/usr/bin/env python3
"""Fails when an include climbs the layers or reaches past the platform's public headers.

Layers from the bottom: platform, common, disk, partitions, usage, report,
stream, app. A file may include headers of its own layer and of the layers
below it.
The platform is the ground: it includes its own headers and nothing above.
Above it only its public headers are seen: os2.h, its OS/2-shaped calls, and
le_bytes.h, the byte helpers, which include no header of the project at all.
"""
import pathlib
import re
import sys

LAYERS = ["common", "disk", "partitions", "usage", "report", "stream", "app"]
PLATFORM_PUBLIC = ["platform/os2.h", "platform/le_bytes.h"]
SELF_CONTAINED = ["platform/le_bytes.h"]
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def problems(root):
    found = []
    for layer in LAYERS + ["platform"]:
        for path in sorted((root / layer).rglob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            name = path.relative_to(root).as_posix()
            for target in INCLUDE.findall(path.read_text(errors="replace")):
                where = f"{name} includes {target}"
                head = target.split("/")[0] if "/" in target else None
                if name in SELF_CONTAINED:
                    found.append(f"{where}: {name} includes no header of the project")
                elif layer == "platform":
                    if head not in (None, "platform"):
                        found.append(f"{where}: the platform includes nothing above it")
                elif head is None:
                    found.append(f"{where}: headers are named by their folder")
                elif head == "platform":
                    if target not in PLATFORM_PUBLIC:
                        found.append(f"{where}: only {' and '.join(PLATFORM_PUBLIC)} are seen above the platform")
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
