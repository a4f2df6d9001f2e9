#!/usr/bin/env python3
"""link_image: links a programmer image for a manifest against the code the default build compiled.

    link_image.py --kit BUILD/firmware/image-kit.json --manifest FILE --out-dir DIR [--default-dir FOLDER]
                  [--sm-host N] [SOURCE...]

The firmware build of BUILD writes the kit (compilers, flags, linker script and the compiled objects of the programmer's
code); this packs the images of the manifest (tools/payload.py) into DIR/payload/, assembles the payload, compiles
any further SOURCE (a .cpp or .S linked into this image only) and links DIR/ramwright.elf, .bin and .map. No
firmware source is compiled again, so an image takes as long as packing and one link. With --sm-host other than
-1, DIR/sm_host.cpp defines the sector-media host the programmer initialises (3, 4 or 11) and is linked in.

An image the programmer will refuse as longer than its partition is linked all the same (tests run such images),
after one warning line naming it, its length and the partition's size.

Refused with one line and exit status 2, writing nothing: an empty DIR; a DIR that is a firmware folder whose image
make run programs, however spelled: BUILD's (the kit's) or FOLDER, the firmware folder of the checkout's default
build (make image gives it, whatever BUILD is); a DIR that is there and is not a folder (a file, a symbolic link that
leads to nothing) or that lies below a file; an output (the .elf, .bin, .map, sm_host.cpp, the payload's files and
objects) that would lie in one of those folders or in a folder inside it however it is reached (a symbolic link in
DIR, a bind mount), that is the manifest or a file= body, that is another output, that exists and is not a regular
file, or whose path the system cannot follow (a loop of symbolic links, a name too long); a manifest that is not a
regular file (tools/payload.py). On any other error (a DIR the system refuses to make included) the last line
printed names the problem, and the exit status is 1.

Each output is written under a new name in its folder and renamed into place once it is whole, unless it holds that
content already: then it is left as it is, file and time (tools/payload.py's written_beside). So a failed write
leaves the old output as it was and no partial file, and what a compiler or the linker prints names the output, not
the new file's name. The file that replaces an output takes its mode and, where the process may set them (as root),
its owner and group, whatever program made it.
"""

import argparse
import errno
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import payload  # noqa: E402


class LinkError(Exception):
    """What went wrong, as one line; empty when the line was printed already (the packer prints its own). `status`:
    the exit status, 2 for a run refused before anything was written."""

    def __init__(self, line, status=1):
        super().__init__(line)
        self.status = status


def warning(line):
    print(f"make image: warning: {line}", file=sys.stderr)


def run(what, cmd, new_file, output):
    """Runs a compiler, the linker or objcopy writing the new file `new_file` of the output `output`
    (payload.written_beside). When it fails, prints what it printed, the output named in place of the new file."""
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        out = (r.stdout + r.stderr).rstrip().replace(new_file, os.path.realpath(output))
        if out:
            print(out, file=sys.stderr)
        raise LinkError(f"{what} failed")


def make_out_dir(out_dir):
    """Makes the folder OUT `out_dir` where it is not there yet. An OUT that is there and is not a folder (a file, a
    symbolic link that leads to nothing) or that lies below a file is refused, as an output of that kind is (status
    2); any other cause is the system's, as for a write (status 1)."""
    try:
        os.makedirs(out_dir, exist_ok=True)
    except OSError as e:
        if os.path.islink(out_dir) and not os.path.exists(out_dir):
            raise LinkError(f"OUT={out_dir} is a symbolic link that leads to nothing", 2)
        if os.path.exists(out_dir) and not os.path.isdir(out_dir):
            raise LinkError(f"OUT={out_dir} is a file, not a folder", 2)
        raise LinkError(f"cannot create the folder OUT={out_dir}: {e.strerror}", 2 if e.errno == errno.ENOTDIR else 1)


def folders_in(top):
    """The device and inode of the folder `top` and of every folder in it (symbolic links not followed)."""
    out = set()
    for folder, _, _ in os.walk(top):
        try:
            st = os.stat(folder)
        except OSError:
            continue
        out.add((st.st_dev, st.st_ino))
    return out


def made_in(path):
    """The device and inode of the folder the output `path` would be made in (the file a symbolic link leads to),
    or, where that folder is not there yet, of the nearest of its parents that is, in which it would be made."""
    folder = os.path.dirname(os.path.realpath(path))
    while True:
        try:
            st = os.stat(folder)
            return st.st_dev, st.st_ino
        except OSError:
            if os.path.dirname(folder) == folder:
                return None
            folder = os.path.dirname(folder)


def check_out_dir(out_dir, given, kept):
    """Refuses an OUT `out_dir` (spelled `given`) that is one of the folders `kept` ((folder, what it is) pairs),
    however it is spelled."""
    for folder, what in kept:
        if payload.identity(out_dir) == payload.identity(folder):
            raise LinkError(f"refusing to write into OUT={given}: it is {what} {folder}", 2)


def check_outputs_outside(outputs, kept):
    """Refuses an output that would lie in one of the folders `kept` ((folder, what it is) pairs) or in a folder
    inside it, however it is reached: through a symbolic link or a bind mount where the folder exists, by its path
    (the links that exist resolved) where it does not. None in `outputs` is skipped."""
    for folder, what in kept:
        inside, top = folders_in(folder), os.path.realpath(folder)
        for out in filter(None, outputs):
            if made_in(out) in inside or os.path.commonpath([top, os.path.realpath(out)]) == top:
                raise LinkError(f"refusing to write {out}: it lies in {what} {folder}", 2)


def link(kit, manifest, out_dir, sources, sm_host, kept):
    payload_dir = os.path.join(out_dir, "payload")
    try:
        images, inputs = payload.read_manifest(manifest)
    except payload.ManifestError as e:
        raise LinkError("", payload.failed(e))
    for name, length, size in payload.too_long(images):
        warning(f"{manifest}: the {name} image is {length} bytes (img_len), larger than its partition of {size} "
                f"bytes: the programmer will fail it with \"invalid length\"")
    # DIR/sm_host.cpp defines the sector-media host this image initialises.
    sm_host_cpp = os.path.join(out_dir, "sm_host.cpp") if sm_host != -1 else None
    compiled = [os.path.join(payload_dir, "payload.S")] + sources + ([sm_host_cpp] if sm_host_cpp else [])
    compiled = [(src, os.path.join(payload_dir, os.path.basename(src) + ".o")) for src in compiled]
    elf, bin_file, map_file = (os.path.join(out_dir, "ramwright" + ext) for ext in (".elf", ".bin", ".map"))
    outputs = (payload.payload_files(images, payload_dir) + [sm_host_cpp] + [obj for _, obj in compiled] +
               [elf, bin_file, map_file])
    try:
        payload.check_outputs(outputs, inputs)
    except payload.Refusal as e:
        raise LinkError(str(e), 2)
    check_outputs_outside(outputs, kept)

    make_out_dir(out_dir)
    payload.write_payload(images, payload_dir, manifest)
    if sm_host_cpp:
        payload.write_if_changed(sm_host_cpp, f'extern "C" const int ramwright_sm_host = {sm_host};\n')
    objects = list(kit["objects"])
    missing = [o for o in objects if not os.path.exists(o)]
    if missing:
        raise LinkError(f"{missing[0]} is missing: build the firmware first (make build)")
    for src, obj in compiled:
        compiler = kit["asm"] if src.endswith(".S") else kit["cxx"]
        with payload.written_beside(obj) as new_obj:
            run(f"compiling {src}", compiler + ["-c", os.path.abspath(src), "-o", new_obj], new_obj, obj)
        objects.append(obj)
    with payload.written_beside(elf) as new_elf, payload.written_beside(map_file) as new_map:
        run(f"linking {elf}", kit["link"] + [f"-Wl,-Map={new_map}"] + objects + ["-o", new_elf] + kit["libs"],
            new_elf, elf)
        with open(new_map, "rb") as f:
            text = f.read()
        with open(new_map, "wb") as f:  # the map names the file the linker wrote: the ELF file's own name
            f.write(text.replace(os.fsencode(new_elf), os.fsencode(os.path.realpath(elf))))
    with payload.written_beside(bin_file) as new_bin:
        run(f"writing {bin_file}", kit["objcopy"] + ["-O", "binary", elf, new_bin], new_bin, bin_file)
    return elf


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--kit", required=True)
    ap.add_argument("--manifest", required=True)
    ap.add_argument("--out-dir", required=True)
    ap.add_argument("--default-dir")
    ap.add_argument("--sm-host", type=int, choices=(-1, 3, 4, 11), default=-1)
    ap.add_argument("sources", nargs="*")
    a = ap.parse_args()
    try:
        try:
            with open(a.kit) as f:
                kit = json.load(f)
        except OSError:
            raise LinkError(f"{a.kit} is missing: the default build has not been configured (make build)")
        try:
            payload.check_path("--out-dir", a.out_dir, folder=True)
        except payload.Refusal as e:
            raise LinkError(str(e), 2)
        out_dir = os.path.abspath(a.out_dir)
        # The images make run programs stay the ones their builds made: the default build's and the kit's.
        kept = []
        for folder, what in ((a.default_dir, "the default build's firmware folder"),
                             (os.path.dirname(os.path.abspath(a.kit)), "BUILD's firmware folder")):
            if folder and all(payload.identity(folder) != payload.identity(k) for k, _ in kept):
                kept.append((os.path.abspath(folder), what))
        check_out_dir(out_dir, a.out_dir, kept)
        try:
            print(link(kit, a.manifest, out_dir, list(a.sources), a.sm_host, kept))
        except OSError as e:
            raise LinkError(f"cannot write {e.filename or out_dir}: {e.strerror}")
    except LinkError as e:
        if str(e):
            print(f"make image: {e}", file=sys.stderr)
        return e.status
    return 0


if __name__ == "__main__":
    sys.exit(main())
