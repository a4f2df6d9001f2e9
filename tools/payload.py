#!/usr/bin/env python3
"""payload: packs the firmware images of a manifest and lays them out behind the programmer's code.

    payload.py --manifest FILE --out-dir DIR [--depfile FILE --target NAME]
    payload.py --manifest FILE --firmware FILE [--depfile FILE]

With --out-dir, writes into DIR:
  <part>.img      each image: its 256-byte header, then the body
  payload.S       the images in partition-id order in section .payload.images (each on a 32-byte boundary), then
                  the payload descriptor in .payload.descriptor; the linker script puts both at the end of .text,
                  __END_FIRMWARE_IMAGE__ between them
  descriptor.txt  the begin and end offsets, for a reader

With --firmware, writes one whole-firmware file instead, the input of the programmer's prog_firmware (not bound
by the programmer's memory map):
  0x000  begin[32]  u32 little-endian per partition id: offset of the image's header from the file's start
                    (0 for a partition without an image)
  0x080  end[32]    offset of the first byte after the image (0 without an image)
  0x100  the images in partition-id order, each its 256-byte header and body, each on a 32-byte boundary of
         the file (zero bytes between them); the file ends with the last image.

Manifest: UTF-8 text (a leading byte-order mark is allowed), one image per line, '#' starts a comment. A line is the
partition name, then key=value fields:
  file=PATH           raw body (relative to the manifest's folder), a regular file; with packed=1 an image that
                      already has its header, linked as it is (no other header field may be given then)
  gen=SEED size=N     a body of N bytes of fixed pseudo-random content from SEED (sample and test images)
  ver=MAJOR.MINOR     version (major in bits 16-31, minor in bits 0-15)
  date=YYYY/MM/DD     date (year in bits 16-31, month in bits 8-15, day in bits 0-7), a day of the calendar, or
                      0/0/0, the empty date (a month or day of 0 is refused in any other date)
  mem_addr=N flag=N   header words (default 0)
Forced header words, for images that test the programmer's checks (the packer computes them otherwise):
  magic=N crc32=N img_len=N bst_count=N bst_crc32=N|auto bst_img_len=N
  (crc32 is the CRC-32 of the first img_len bytes of the body, of the whole body when img_len is longer;
  bst_crc32=auto: the CRC-32 of the first bst_img_len bytes of the body)
Numbers are decimal or 0x-prefixed hexadecimal, 32 bits at most.

Any error stops the build with one line: the manifest's name, the line number and what is wrong (exit status 1).
Refused with one line and exit status 2, writing nothing: an empty path for --out-dir, --firmware or --depfile, or
a --firmware or --depfile that names a folder (it ends in '/', '.' or '..'); a manifest that is not a regular file (a
folder, a device, a FIFO; checked before it is opened); an output (an image, payload.S, descriptor.txt, the
whole-firmware file, the depfile) that is the manifest or a file= body under any name (a symbolic or hard link too),
that is another output of the same run, that exists and is not a regular file (an existing output is read to
compare it), or whose path the system cannot follow (a loop of symbolic links, a name too long).

An output whose content is already what it would be is left as it is, file and time (compared by size, then a piece
at a time); any other is written under a new name in its folder and renamed into place, so a write that fails (a
full disk, a read-only folder) leaves the old file as it was and no partial one, and its line names the output. The
file that replaces an output takes its mode and, where the process may set them (as root), its owner and group; a new
output gets the mode a new file gets. An output that is a symbolic link keeps the link: the file it leads to is
replaced. The new name is the output's with a dot in front and a random tag behind, the output's cut short where a
name of 255 bytes would be longer.
"""

import argparse
from array import array
import calendar
import contextlib
import errno
import io
import os
import re
import stat
import sys
import zlib

assert array("I").itemsize == 4

IMAGE_BASE = 0xC0100000
STACKS_BASE = 0xC0D6DAA0
# Room the programmer's own code, data and .bss take below the stacks besides the images (about 150 KiB today);
# the linker checks the exact sum again.
CODE_ALLOWANCE = 0x100000
IMAGE_BUDGET = STACKS_BASE - IMAGE_BASE - CODE_ALLOWANCE
IMAGE_ALIGN = 32

HEADER_SIZE = 256
BST_VARIANT_MAX = 0x800  # a boot strap image longer than this carries variants (bst_count, bst_crc32, bst_img_len)
PARTIMG_MAGIC = 0xA324EB90
META_MAGIC = 0x33219FBD

PART_NAMES = ["bst", "ptb", "bld", "hal", "pba", "pri", "sec", "bak", "rmd", "rom", "dsp",
              "lnx", "swp", "add", "adc", "raw", "stg2", "stg", "prf", "cal"]
IMAGE_IDS = [0] + list(range(2, 15))  # ptb and the media partitions carry no image

# Descriptor: partition sizes of ids 0..19 and the media-partition tuning, as compiled into the programmer.
PART_SIZES = {"bst": 0x800, "ptb": 0x40000, "bld": 0x40000, "hal": 0x40000, "pri": 0x800000,
              "rom": 0xA00000, "dsp": 0x400000, "raw": 0x600000, "prf": 0x40000, "cal": 0x80000}
SLOTS = 32
TUNING_SLOTS = 10
ZONET = [1000] * 5                   # order prf, cal, raw, stg, stg2
RB_PZT = [24] * 5                    # order raw, stg2, stg, prf, cal
MRB_PZ = [24, 24, 24, 5, 5]          # same order
TRLB = [16, 16, 16, 0, 0]            # same order
CMDLINE = b"dcf_itm=disable"
CMDLINE_SIZE = 1024
DESCRIPTOR_SIZE = 0x624

UTF8_BOM = b"\xef\xbb\xbf"

HEADER_KEYS = {"ver", "date", "mem_addr", "flag", "magic", "crc32", "img_len", "bst_count", "bst_crc32",
               "bst_img_len"}
KEYS = HEADER_KEYS | {"file", "packed", "gen", "size"}


class ManifestError(Exception):
    pass


class Refusal(ManifestError):
    """A run refused before anything is written: a manifest that is not a regular file, an output that is one of the
    inputs or that exists and is not a regular file. Exit status 2."""


def not_regular(path):
    """True when `path` exists and is not a regular file (a folder, a device, a FIFO), a symbolic link being the file
    it leads to. Checked before such a file is opened: opening a FIFO waits for a writer, and a device may never end."""
    try:
        return not stat.S_ISREG(os.stat(path).st_mode)
    except OSError:
        return False


def identity(path):
    """What makes two names one file: its device and inode when it exists (a symbolic link being the file it leads
    to); for a file not there yet, the device and inode of the folder it would be made in (the links that exist
    resolved) with its last name, so that a second spelling of that folder, `..` through a link or a bind mount
    still names the same file; its resolved path when that folder does not exist either."""
    try:
        st = os.stat(path)
        return st.st_dev, st.st_ino
    except OSError:
        pass
    resolved = os.path.realpath(path)
    try:
        st = os.stat(os.path.dirname(resolved))
        return (st.st_dev, st.st_ino), os.path.basename(resolved)
    except OSError:
        return resolved


def check_path(option, path, folder=False):
    """Refuses, for the output option `option`, an empty `path`, and where a file is written (not a `folder`) a path
    that names a folder: one that ends in '/', '.' or '..'."""
    if path == "":
        raise Refusal(f"{option}: empty {'folder' if folder else 'file'} name")
    if not folder and os.path.basename(path) in ("", ".", ".."):
        raise Refusal(f"{option}: {path} names a folder, not a file")


def unresolved(path):
    """Why the system cannot follow `path` to a file or to the place of a new one: a loop of symbolic links, a name
    too long (its strerror); None when it can."""
    try:
        os.stat(path)
    except OSError as e:
        if e.errno in (errno.ELOOP, errno.ENAMETOOLONG):
            return e.strerror
    return None


def check_outputs(outputs, inputs):
    """Refuses, before anything is written, an output whose path the system cannot follow (unresolved()), that is
    one of `inputs` ((path, what it is) pairs), that is an output named before it, or that exists and is not a
    regular file (it is read to compare it, then replaced). None in `outputs` is skipped."""
    known = {identity(path): what for path, what in inputs}
    written = {}
    for out in filter(None, outputs):
        cause = unresolved(out)
        if cause:
            raise Refusal(f"refusing to write {out}: {cause}")
        same = identity(out)
        if same in known:
            raise Refusal(f"refusing to write {out}: it is {known[same]}")
        if same in written:
            raise Refusal(f"refusing to write {out}: it is also the output {written[same]}")
        if not_regular(out):
            raise Refusal(f"refusing to write {out}: it is not a regular file")
        written[same] = out


def number(text, what):
    if not re.fullmatch(r"0[xX][0-9a-fA-F]+|[0-9]+", text):
        raise ManifestError(f"{what}: '{text}' is not a number")
    v = int(text, 0)
    if v > 0xFFFFFFFF:
        raise ManifestError(f"{what}: {text} does not fit 32 bits")
    return v


def version(text):
    m = re.fullmatch(r"([0-9]+)\.([0-9]+)", text)
    if not m or int(m[1]) > 0xFFFF or int(m[2]) > 0xFFFF:
        raise ManifestError(f"ver: '{text}' is not MAJOR.MINOR (each 0..65535)")
    return int(m[1]) << 16 | int(m[2])


def date(text):
    """The date word of YYYY/MM/DD: a day of the Gregorian calendar, or 0/0/0, the empty date."""
    m = re.fullmatch(r"([0-9]{1,4})/([0-9]{1,2})/([0-9]{1,2})", text)
    if not m or int(m[2]) > 12 or int(m[3]) > 31:
        raise ManifestError(f"date: '{text}' is not YYYY/MM/DD")
    year, month, day = int(m[1]), int(m[2]), int(m[3])
    if (year, month, day) == (0, 0, 0):
        return 0
    if month == 0 or day == 0:
        raise ManifestError(f"date: '{text}' is not on the calendar (a month or day of 0 is only in the empty "
                            f"date 0/0/0)")
    days = calendar.monthrange(year, month)[1]
    if day > days:
        raise ManifestError(f"date: '{text}' is not on the calendar ({year:04}/{month:02} has {days} days)")
    return year << 16 | month << 8 | day


def generated(seed, size):
    """Fixed, non-trivial content: xorshift32 words from the seed, little-endian."""
    mask = 0xFFFFFFFF
    x = (seed * 0x9E3779B9 + 0x6B43A9B5) & mask or 1
    out = array("I", bytes(4 * ((size + 3) // 4)))
    for i in range(len(out)):
        x ^= (x << 13) & mask
        x ^= x >> 17
        x ^= (x << 5) & mask
        out[i] = x
    if sys.byteorder == "big":
        out.byteswap()
    return out.tobytes()[:size]


def le32(v):
    return v.to_bytes(4, "little")


def word(image, offset):
    return int.from_bytes(image[offset:offset + 4], "little")


def header(fields, body):
    img_len = fields.get("img_len", len(body))
    crc = fields.get("crc32", zlib.crc32(body[:img_len]) & 0xFFFFFFFF)
    bst_img_len = fields.get("bst_img_len", 0)
    bst_crc32 = fields.get("bst_crc32", 0)
    if bst_crc32 == "auto":
        if bst_img_len > len(body):
            raise ManifestError("bst_crc32=auto: bst_img_len is longer than the body")
        bst_crc32 = zlib.crc32(body[:bst_img_len]) & 0xFFFFFFFF
    words = [crc, fields["ver"], fields["date"], img_len, fields.get("mem_addr", 0), fields.get("flag", 0),
             fields.get("magic", PARTIMG_MAGIC), fields.get("bst_count", 0), bst_crc32, bst_img_len]
    h = b"".join(le32(w) for w in words)
    return h + bytes(HEADER_SIZE - len(h))


def aligned(n):
    return (n + IMAGE_ALIGN - 1) // IMAGE_ALIGN * IMAGE_ALIGN


class Budget:
    """The room for images below the stacks, and what the images take of it so far. An unbounded budget (images
    that are not linked into the programmer) only counts."""

    def __init__(self, bounded=True):
        self.bounded = bounded
        self.bodies = 0
        self.headers = 0
        self.padding = 0

    def total(self):
        return self.bodies + self.headers + self.padding + DESCRIPTOR_SIZE

    def take(self, body, header):
        """Counts an image of `body` bytes behind a `header`-byte header; refuses it, naming every part of the
        total, when the images would no longer fit. Called before the body is read or generated."""
        self.bodies += body
        self.headers += header
        self.padding += aligned(body + header) - (body + header)
        if self.bounded and self.total() > IMAGE_BUDGET:
            raise ManifestError(
                f"the images up to this one do not fit below the stacks at {STACKS_BASE:#x}: bodies {self.bodies} + "
                f"headers {self.headers} + alignment {self.padding} + descriptor {DESCRIPTOR_SIZE} = {self.total()} "
                f"bytes, room for images {IMAGE_BUDGET} bytes (the programmer's code takes {CODE_ALLOWANCE} "
                f"bytes of the {STACKS_BASE - IMAGE_BASE} from {IMAGE_BASE:#x})")


def parse_line(fields_text, base_dir, budget):
    fields = {}
    for item in fields_text:
        if "=" not in item:
            raise ManifestError(f"'{item}' is not key=value")
        key, value = item.split("=", 1)
        if key not in KEYS:
            raise ManifestError(f"unknown field '{key}'")
        if key in fields:
            raise ManifestError(f"field '{key}' given twice")
        fields[key] = value

    if ("file" in fields) == ("gen" in fields):
        raise ManifestError("give exactly one of file= and gen=")
    packed = fields.pop("packed", "0")
    if packed not in ("0", "1"):
        raise ManifestError(f"packed: '{packed}' is not 0 or 1")
    if packed == "1" and "file" not in fields:
        raise ManifestError("packed=1 needs file=")

    if "file" in fields:
        if "size" in fields:
            raise ManifestError("size= goes with gen=, not with file=")
        path = os.path.join(base_dir, fields.pop("file"))
        if not_regular(path):
            raise ManifestError(f"file: {path} is not a regular file")
        try:
            with open(path, "rb") as f:
                budget.take(os.fstat(f.fileno()).st_size, 0 if packed == "1" else HEADER_SIZE)
                data = f.read()
        except OSError as e:
            raise ManifestError(f"file: cannot read {path}: {e.strerror}")
        source = path
    else:
        if "size" not in fields:
            raise ManifestError("gen= needs size=")
        seed = number(fields.pop("gen"), "gen")
        size = number(fields.pop("size"), "size")
        budget.take(size, HEADER_SIZE)
        data = generated(seed, size)
        source = None

    if packed == "1":
        extra = sorted(k for k in fields if k in HEADER_KEYS)
        if extra:
            raise ManifestError(f"packed=1 takes no header field ({', '.join(extra)})")
        if len(data) < HEADER_SIZE:
            raise ManifestError(f"packed image of {len(data)} bytes is shorter than its {HEADER_SIZE}-byte header")
        return data, source

    for need in ("ver", "date"):
        if need not in fields:
            raise ManifestError(f"{need}= is missing")
    hf = {"ver": version(fields["ver"]), "date": date(fields["date"])}
    for key in HEADER_KEYS - {"ver", "date"}:
        if key in fields:
            hf[key] = "auto" if key == "bst_crc32" and fields[key] == "auto" else number(fields[key], key)
    return header(hf, data) + data, source


def read_manifest(path, linked=True):
    """Images by partition id, and the files they came from as (path, what it is) pairs: the manifest, then the
    file= bodies. Images to be linked must fit the memory map."""
    images = {}
    inputs = [(path, "the manifest")]
    base_dir = os.path.dirname(os.path.abspath(path))
    if not_regular(path):
        raise Refusal(f"the manifest {path} is not a regular file")
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as e:
        raise ManifestError(f"{path}: cannot read: {e.strerror}")
    bom = len(UTF8_BOM) if raw.startswith(UTF8_BOM) else 0  # an editor's byte-order mark is no part of the text
    try:
        lines = raw[bom:].decode("utf-8").splitlines()
    except UnicodeDecodeError as e:
        at = bom + e.start
        line = raw.count(b"\n", 0, at) + 1
        raise ManifestError(f"{path}:{line}: not UTF-8 text (byte {raw[at]:#04x} at offset {at})")
    budget = Budget(bounded=linked)
    for n, line in enumerate(lines, 1):
        words = line.split("#", 1)[0].split()
        if not words:
            continue
        where = f"{path}:{n}"
        name = words[0]
        try:
            if name not in PART_NAMES or PART_NAMES.index(name) not in IMAGE_IDS:
                raise ManifestError(f"'{name}' is not a partition that takes an image "
                                    f"({', '.join(PART_NAMES[i] for i in IMAGE_IDS)})")
            if name in images:
                raise ManifestError(f"partition '{name}' given twice (first on line {images[name][1]})")
            blob, source = parse_line(words[1:], base_dir, budget)
        except ManifestError as e:
            raise ManifestError(f"{where}: {e}")
        images[name] = (blob, n)
        if source:
            inputs.append((source, f"the file= body of {where}"))
    return {PART_NAMES.index(k): v[0] for k, v in images.items()}, inputs


def descriptor_words(present):
    """The descriptor as assembler lines; begin/end words are link-time expressions of the image labels."""
    out = ["payload_descriptor:"]
    for kind in ("begin", "end"):
        for slot in range(SLOTS):
            if slot in present:
                out.append(f"    .word img_{PART_NAMES[slot]}_{kind} - {IMAGE_BASE:#x}")
            else:
                out.append("    .word 0")
    out.append(f"    .word {META_MAGIC:#x}")
    sizes = [PART_SIZES.get(PART_NAMES[i], 0) if i < len(PART_NAMES) else 0 for i in range(SLOTS)]
    for table in (sizes, ZONET + [0] * (TUNING_SLOTS - 5), RB_PZT + [0] * (TUNING_SLOTS - 5),
                  MRB_PZ + [0] * (TUNING_SLOTS - 5), TRLB + [0] * (TUNING_SLOTS - 5)):
        out.append("    .word " + ", ".join(f"{v:#x}" for v in table))
    cmd = CMDLINE + bytes(CMDLINE_SIZE - len(CMDLINE))
    for i in range(0, CMDLINE_SIZE, 32):
        out.append("    .byte " + ", ".join(str(b) for b in cmd[i:i + 32]))
    out.append("payload_descriptor_end:")
    out.append(f"    .if payload_descriptor_end - payload_descriptor != {DESCRIPTOR_SIZE:#x}")
    out.append("    .error \"payload descriptor size\"")
    out.append("    .endif")
    return out


def too_long(images):
    """(name, length, partition size) of each image the programmer will refuse as longer than its partition: its
    header's img_len, or for a boot strap image above 2048 bytes with both variant words set, bst_img_len (the
    variant it programs), against the compiled size (0 for the partitions that do not exist)."""
    out = []
    for pid in sorted(images):
        image, name = images[pid], PART_NAMES[pid]
        length = word(image, 0x0C)
        if pid == 0 and length > BST_VARIANT_MAX and word(image, 0x20) and word(image, 0x24):
            length = word(image, 0x24)
        if length > PART_SIZES.get(name, 0):
            out.append((name, length, PART_SIZES.get(name, 0)))
    return out


COMPARED_PIECE = 1 << 20  # an existing output is read this many bytes at a time to compare it
NAME_MAX = 255  # bytes of one name in a path, on the file systems of Linux


def holds(path, content):
    """True when `path` is a regular file of exactly `content`: bytes, or (a str) the content of the file of that
    name. Compared by size first, then a piece at a time, so that a large file (a sparse one of many gigabytes) is
    never read whole. False when either cannot be read."""
    try:
        with open(path, "rb") as f, (open(content, "rb") if isinstance(content, str) else
                                      contextlib.nullcontext(io.BytesIO(content))) as other:
            st = os.fstat(f.fileno())
            size = os.fstat(other.fileno()).st_size if isinstance(content, str) else len(content)
            if not stat.S_ISREG(st.st_mode) or st.st_size != size:
                return False
            for _ in range(0, size, COMPARED_PIECE):
                if f.read(COMPARED_PIECE) != other.read(COMPARED_PIECE):
                    return False
            return True
    except OSError:
        return False


def take_mode(new, old):
    """Gives the file `new` the mode of the file `old` and, where this process may set them (as root), its owner and
    group, as the simulator's save does; nothing when `old` is not there (`new` keeps the mode a new file gets)."""
    try:
        st = os.stat(old)
    except FileNotFoundError:
        return
    try:
        os.chown(new, st.st_uid, st.st_gid)
    except OSError as e:
        if e.errno != errno.EPERM:
            raise
    os.chmod(new, stat.S_IMODE(st.st_mode))  # after the owner: a change of owner takes the set-id bits off


@contextlib.contextmanager
def written_beside(path):
    """A new, empty file under a name not taken yet in the folder of the file the output `path` leads to (the file a
    symbolic link leads to, not the link), for the block to write. When the block ends without an error, that file is
    renamed over the output, unless the output holds exactly its content already: then the output is left as it is
    (file and time) and the new one removed. Before the rename the new file takes the output's mode, owner and group
    (take_mode()), whatever made it: the block may have written it, or a program that made the file anew under that
    name (a linker). On any error the new file is removed and the output stays as it was. An OSError names `path`,
    never the new file's name."""
    final = os.path.realpath(path)
    tag = f".{os.urandom(6).hex()}.new"
    # the output's name in front, cut where the new name would pass the 255 bytes a name may have
    base = os.fsdecode(os.fsencode(os.path.basename(final))[:NAME_MAX - 1 - len(tag)])
    temporary = os.path.join(os.path.dirname(final), f".{base}{tag}")
    try:
        os.close(os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666))
    except OSError as e:
        raise OSError(e.errno, e.strerror, path) from None
    try:
        yield temporary
        if not holds(final, temporary):
            take_mode(temporary, final)
            os.replace(temporary, final)
    except OSError as e:
        raise OSError(e.errno, e.strerror, path) from None
    finally:
        with contextlib.suppress(OSError):
            os.unlink(temporary)


def write_if_changed(path, data):
    """Writes `data` (bytes, or text as UTF-8) to the output `path` unless it holds exactly that already."""
    data = data.encode() if isinstance(data, str) else data
    if holds(path, data):
        return
    with written_beside(path) as temporary, open(temporary, "wb") as f:
        f.write(data)


def firmware_file(images):
    """The whole-firmware file: begin and end tables with offsets from the file's start, then the images."""
    begin = [0] * SLOTS
    end = [0] * SLOTS
    body = bytearray()
    at = 2 * SLOTS * 4  # the two tables
    for pid in sorted(images):
        body += bytes(aligned(at) - at)
        at = aligned(at)
        begin[pid], end[pid] = at, at + len(images[pid])
        body += images[pid]
        at += len(images[pid])
    return b"".join(le32(w) for w in begin + end) + bytes(body)


def write_depfile(depfile, target, inputs):
    if not depfile:
        return
    deps = [os.path.abspath(path).replace(" ", "\\ ") for path, _ in inputs]
    write_if_changed(depfile, target.replace(" ", "\\ ") + ": " + " ".join(deps) + "\n")


def image_file(out_dir, pid):
    return os.path.join(out_dir, f"{PART_NAMES[pid]}.img")


def payload_files(images, out_dir):
    """The files write_payload writes into `out_dir`."""
    return [image_file(out_dir, pid) for pid in sorted(images)] + [os.path.join(out_dir, "payload.S"),
                                                                   os.path.join(out_dir, "descriptor.txt")]


def write_payload(images, out_dir, manifest):
    """Writes into `out_dir` each image, payload.S and descriptor.txt (payload_files), each file only when its
    content changes."""
    os.makedirs(out_dir, exist_ok=True)
    asm = ["@ Generated by tools/payload.py from " + os.path.abspath(manifest) + "; do not edit.",
           "    .section .payload.images, \"a\", %progbits",
           f"    .balign {IMAGE_ALIGN}"]
    listing = []
    offset = 0
    for pid in sorted(images):
        name = PART_NAMES[pid]
        img = os.path.abspath(image_file(out_dir, pid))
        write_if_changed(img, images[pid])
        asm += [f"    .balign {IMAGE_ALIGN}", f"img_{name}_begin:", f"    .incbin \"{img}\"", f"img_{name}_end:"]
        offset = aligned(offset)
        listing.append(f"{name:4} id {pid:2}  bytes {len(images[pid]):8}  at images+{offset:#x}")
        offset += len(images[pid])
    asm += [f"    .balign {IMAGE_ALIGN}", "", "    .section .payload.descriptor, \"a\", %progbits",
            f"    .balign {IMAGE_ALIGN}"]
    asm += descriptor_words(images)
    write_if_changed(os.path.join(out_dir, "payload.S"), "\n".join(asm) + "\n")
    write_if_changed(os.path.join(out_dir, "descriptor.txt"), "\n".join(listing) + "\n")


def firmware(manifest, out, depfile=None):
    """Writes the whole-firmware file of `manifest` to `out`."""
    images, inputs = read_manifest(manifest, linked=False)
    check_outputs([out, depfile], inputs)
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    write_if_changed(out, firmware_file(images))
    write_depfile(depfile, out, inputs)


def pack(manifest, out_dir, depfile=None, target=None):
    """Packs the images of `manifest` into `out_dir`."""
    images, inputs = read_manifest(manifest)
    check_outputs(payload_files(images, out_dir) + [depfile], inputs)
    write_payload(images, out_dir, manifest)
    write_depfile(depfile, target or os.path.join(out_dir, "payload.S"), inputs)


def failed(error):
    """Prints `error` as the packer's one line; returns the exit status, 2 for a refused run and 1 otherwise."""
    print(f"payload: {error}", file=sys.stderr)
    return 2 if isinstance(error, Refusal) else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--manifest", required=True)
    out = ap.add_mutually_exclusive_group(required=True)
    out.add_argument("--out-dir")
    out.add_argument("--firmware")
    ap.add_argument("--depfile")
    ap.add_argument("--target")
    a = ap.parse_args()
    try:
        for option, path, folder in (("--out-dir", a.out_dir, True), ("--firmware", a.firmware, False),
                                     ("--depfile", a.depfile, False)):
            if path is not None:
                check_path(option, path, folder)
        if a.firmware is not None:
            firmware(a.manifest, a.firmware, a.depfile)
        else:
            pack(a.manifest, a.out_dir, a.depfile, a.target)
    except ManifestError as e:
        return failed(e)
    except OSError as e:
        return failed(f"cannot write {e.filename}: {e.strerror}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
