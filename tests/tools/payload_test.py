#!/usr/bin/env python3
"""tools/payload.py: image headers as packed, whole-firmware files, bad manifests stopping the build with the line
named, refused runs (an output that is an input, a file that is not a regular one, an empty path or a folder's)
that change no file, and outputs written through a symbolic link or failing with the output named."""

import os
import resource
import subprocess
import sys
import tempfile
import unittest
import zlib

import scratch_folder

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "payload.py")
SCRATCH = scratch_folder.make("payload-test-")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def limit_memory():
    # 512 MiB of address space: a packer that allocated a body before checking its size would die of it.
    resource.setrlimit(resource.RLIMIT_AS, (512 << 20, 512 << 20))


def folder(files):
    """A new folder with `files` (name: bytes, None for a FIFO, or text: a symbolic link to that name)."""
    d = tempfile.mkdtemp(dir=SCRATCH)
    for name, data in files.items():
        path = os.path.join(d, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if data is None:
            os.mkfifo(path)
        elif isinstance(data, str):
            os.symlink(data, path)
        else:
            with open(path, "wb") as f:
                f.write(data)
    return d


def packer(*args, cwd=None):
    # killed if it waits on a file that never ends
    return subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True, preexec_fn=limit_memory,
                          timeout=20, cwd=cwd)


def run(manifest_text, files=None, firmware=False):
    """Runs the packer on a manifest (text, or bytes as they are) beside `files` (as folder() takes them); returns
    (exit code, stderr, out dir), or with firmware=True (exit code, stderr, whole-firmware file)."""
    d = folder(files or {})
    m = os.path.join(d, "m.manifest")
    with open(m, "wb") as f:
        f.write(manifest_text if isinstance(manifest_text, bytes) else manifest_text.encode())
    out = os.path.join(d, "fw.bin" if firmware else "out")
    p = packer("--manifest", m, "--firmware" if firmware else "--out-dir", out)
    return p.returncode, p.stderr, out


def words(blob, n=10):
    return [int.from_bytes(blob[4 * i:4 * i + 4], "little") for i in range(n)]


class BadManifests(unittest.TestCase):
    CASES = [
        ("unknown partition", "bld gen=1 size=10 ver=1.0 date=2024/1/1\nfoo gen=1 size=10 ver=1.0 date=2024/1/1\n",
         2, "'foo' is not a partition that takes an image"),
        ("partition without image", "ptb gen=1 size=10 ver=1.0 date=2024/1/1\n", 1, "'ptb' is not a partition"),
        ("partition twice", "# c\nbld gen=1 size=10 ver=1.0 date=2024/1/1\nbld gen=2 size=10 ver=1.0 date=2024/1/1\n",
         3, "partition 'bld' given twice (first on line 2)"),
        ("missing file", "bld file=nothing.bin ver=1.0 date=2024/1/1\n", 1, "cannot read"),
        ("a body that never ends", "bld file=/dev/zero ver=1.0 date=2024/1/1\n", 1,
         "file: /dev/zero is not a regular file"),
        ("a FIFO as a body", "bld gen=1 size=10 ver=1.0 date=2024/1/1\nhal file=fifo ver=1.0 date=2024/1/1\n", 2,
         "/fifo is not a regular file"),
        ("a folder as a packed image", "bld file=. packed=1\n", 1, "/. is not a regular file"),
        ("malformed version", "bld gen=1 size=10 ver=1 date=2024/1/1\n", 1, "ver: '1' is not MAJOR.MINOR"),
        ("malformed date", "bld gen=1 size=10 ver=1.0 date=2024-01-01\n", 1, "date: '2024-01-01' is not YYYY/MM/DD"),
        ("February 30", "bld gen=1 size=10 ver=1.0 date=2025/02/30\n", 1,
         "date: '2025/02/30' is not on the calendar (2025/02 has 28 days)"),
        ("April 31", "bld gen=1 size=10 ver=1.0 date=2024/4/31\n", 1,
         "date: '2024/4/31' is not on the calendar (2024/04 has 30 days)"),
        ("February 29 of a common year", "bld gen=1 size=10 ver=1.0 date=2025/2/29\n", 1,
         "date: '2025/2/29' is not on the calendar (2025/02 has 28 days)"),
        ("February 29 of a century's common year", "bld gen=1 size=10 ver=1.0 date=2100/2/29\n", 1,
         "date: '2100/2/29' is not on the calendar (2100/02 has 28 days)"),
        ("month 0 of a year", "bld gen=1 size=10 ver=1.0 date=2025/00/15\n", 1,
         "date: '2025/00/15' is not on the calendar (a month or day of 0 is only in the empty date 0/0/0)"),
        ("day 0 of a month", "bld gen=1 size=10 ver=1.0 date=2025/02/00\n", 1,
         "date: '2025/02/00' is not on the calendar (a month or day of 0 is only in the empty date 0/0/0)"),
        ("malformed number", "bld gen=1 size=10 ver=1.0 date=2024/1/1 flag=0xzz\n", 1, "flag: '0xzz' is not a number"),
        ("number past 32 bits", "bld gen=1 size=10 ver=1.0 date=2024/1/1 mem_addr=0x100000000\n", 1,
         "does not fit 32 bits"),
        ("unknown field", "bld gen=1 size=10 ver=1.0 date=2024/1/1 colour=red\n", 1, "unknown field 'colour'"),
        ("not key=value", "bld gen=1 size=10 ver=1.0 date=2024/1/1 flag\n", 1, "'flag' is not key=value"),
        ("no version", "bld gen=1 size=10 date=2024/1/1\n", 1, "ver= is missing"),
        ("two bodies", "bld gen=1 size=10 file=x.bin ver=1.0 date=2024/1/1\n", 1, "exactly one of file= and gen="),
        ("packed with header fields", "bld file=p.img packed=1 ver=1.0\n", 1, "packed=1 takes no header field"),
        ("packed shorter than a header", "bld file=short.img packed=1\n", 1, "shorter than its 256-byte header"),
        ("does not fit the memory map",
         "bld gen=1 size=100 ver=1.0 date=2024/1/1\npri gen=2 size=12000000 ver=1.0 date=2024/1/1\n", 2,
         "do not fit below the stacks"),
        ("body too large for 32-bit memory, refused before it is made",
         "bld gen=1 size=4294967295 ver=1.0 date=2024/1/1\n", 1, "do not fit below the stacks"),
        ("not UTF-8", b"bld gen=1 size=10 ver=1.0 date=2024/1/1\n# caf\xe9\n", 2,
         "not UTF-8 text (byte 0xe9 at offset 45)"),
        ("not UTF-8 behind a byte-order mark", b"\xef\xbb\xbfbld gen=1 size=10 ver=1.0 date=2024/1/1\n# caf\xe9\n", 2,
         "not UTF-8 text (byte 0xe9 at offset 48)"),
    ]

    def test_each_names_its_line(self):
        files = {"p.img": bytes(300), "short.img": bytes(100), "x.bin": b"x", "fifo": None}
        for what, text, line, message in self.CASES:
            with self.subTest(what):
                rc, err, _ = run(text, files)
                self.assertEqual(rc, 1, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(f"m.manifest:{line}: ", err)
                self.assertIn(message, err)

    def test_over_budget_names_every_part_of_the_total(self):
        rc, err, _ = run("bld gen=1 size=100 ver=1.0 date=2024/1/1\npri gen=2 size=12000000 ver=1.0 date=2024/1/1\n")
        self.assertEqual(rc, 1, err)
        # 100 + 256 = 356 takes 28 bytes of alignment, 12000000 + 256 takes 0.
        self.assertIn("bodies 12000100 + headers 512 + alignment 28 + descriptor 1572 = 12002212 bytes, "
                      "room for images 11983520 bytes", err)


class Refused(unittest.TestCase):
    """Runs that would write over an input, or read or write a file that is not a regular one: one line, status 2,
    every file as it was and none new, at once."""
    MANIFEST = b"bld file=bld.img ver=1.0 date=2024/1/1\nhal gen=1 size=10 ver=1.0 date=2024/1/1\n"
    FILES = {"m.manifest": MANIFEST, "payload.S": b"hal gen=1 size=10 ver=1.0 date=2024/1/1\n", "bld.img": b"body",
             "body.link": "bld.img", "fifo": None, "out/hal.img": None, "loop1": "loop2", "loop2": "loop1"}
    M = ("--manifest", "{d}/m.manifest")
    CASES = [
        ("--firmware the manifest", M + ("--firmware", "{d}/m.manifest"),
         "refusing to write {d}/m.manifest: it is the manifest"),
        ("--firmware a body", M + ("--firmware", "{d}/bld.img"),
         "refusing to write {d}/bld.img: it is the file= body of {d}/m.manifest:1"),
        ("--firmware a symbolic link to a body", M + ("--firmware", "{d}/body.link"),
         "refusing to write {d}/body.link: it is the file= body of {d}/m.manifest:1"),
        ("--firmware a hard link to a body", M + ("--firmware", "{d}/body.hard"),
         "refusing to write {d}/body.hard: it is the file= body of {d}/m.manifest:1"),
        ("--depfile the manifest", M + ("--firmware", "{d}/fw.bin", "--depfile", "{d}/m.manifest"),
         "refusing to write {d}/m.manifest: it is the manifest"),
        ("--depfile the manifest, packing into a folder", M + ("--out-dir", "{d}/new", "--depfile", "{d}/m.manifest"),
         "refusing to write {d}/m.manifest: it is the manifest"),
        ("--depfile the new --firmware file, spelled another way",
         M + ("--firmware", "{d}/fw.bin", "--depfile", "{d}/out/../fw.bin"),
         "refusing to write {d}/out/../fw.bin: it is also the output {d}/fw.bin"),
        ("--out-dir where a body lies as its image", M + ("--out-dir", "{d}"),
         "refusing to write {d}/bld.img: it is the file= body of {d}/m.manifest:1"),
        ("--out-dir where the manifest lies as payload.S", ("--manifest", "{d}/payload.S", "--out-dir", "{d}"),
         "refusing to write {d}/payload.S: it is the manifest"),
        ("--firmware a folder", M + ("--firmware", "{d}/out"), "refusing to write {d}/out: it is not a regular file"),
        ("--firmware a device", M + ("--firmware", "/dev/full"),
         "refusing to write /dev/full: it is not a regular file"),
        ("--firmware a FIFO", M + ("--firmware", "{d}/fifo"), "refusing to write {d}/fifo: it is not a regular file"),
        ("--out-dir with a FIFO where an image goes", M + ("--out-dir", "{d}/out"),
         "refusing to write {d}/out/hal.img: it is not a regular file"),
        ("--manifest a device that never ends", ("--manifest", "/dev/zero", "--firmware", "{d}/fw.bin"),
         "the manifest /dev/zero is not a regular file"),
        ("--manifest a FIFO", ("--manifest", "{d}/fifo", "--out-dir", "{d}/new"),
         "the manifest {d}/fifo is not a regular file"),
        ("--manifest a folder", ("--manifest", "{d}/out", "--firmware", "{d}/fw.bin"),
         "the manifest {d}/out is not a regular file"),
        ("--firmware empty", M + ("--firmware", ""), "--firmware: empty file name"),
        ("--depfile empty", M + ("--firmware", "{d}/fw.bin", "--depfile", ""), "--depfile: empty file name"),
        ("--out-dir empty", M + ("--out-dir", ""), "--out-dir: empty folder name"),
        ("--firmware a new folder's name", M + ("--firmware", "{d}/new/"),
         "--firmware: {d}/new/ names a folder, not a file"),
        ("--depfile a new folder's name, then '.'", M + ("--out-dir", "{d}/new", "--depfile", "{d}/dep/."),
         "--depfile: {d}/dep/. names a folder, not a file"),
        ("--firmware a name not there in a folder, then '..'", M + ("--firmware", "{d}/out/gone/.."),
         "--firmware: {d}/out/gone/.. names a folder, not a file"),
        ("--depfile a loop of symbolic links", M + ("--firmware", "{d}/fw.bin", "--depfile", "{d}/loop1"),
         "refusing to write {d}/loop1: Too many levels of symbolic links"),
        ("--out-dir a loop of symbolic links", M + ("--out-dir", "{d}/loop2"),
         "refusing to write {d}/loop2/bld.img: Too many levels of symbolic links"),
        ("--depfile a name longer than a name may be",
         M + ("--firmware", "{d}/fw.bin", "--depfile", "{d}/" + "d" * 256),
         "refusing to write {d}/" + "d" * 256 + ": File name too long"),
    ]

    def test_one_line_and_every_file_as_it_was(self):
        for what, args, message in self.CASES:
            with self.subTest(what):
                d = folder(self.FILES)
                os.link(os.path.join(d, "bld.img"), os.path.join(d, "body.hard"))
                before = scratch_folder.snapshot(d)
                p = packer(*(a.format(d=d) for a in args), cwd=d)  # an empty path names no file in it either
                self.assertEqual((p.returncode, p.stderr), (2, f"payload: {message.format(d=d)}\n"))
                self.assertEqual(scratch_folder.snapshot(d), before)

    def test_one_new_file_through_a_bind_mount_of_its_folder(self):
        d = folder({"m.manifest": self.MANIFEST, "bld.img": b"body", "a/x": b"", "b/x": b""})
        scratch_folder.mount(self, "--bind", os.path.join(d, "a"), os.path.join(d, "b"))
        before = scratch_folder.snapshot(d)
        p = packer("--manifest", f"{d}/m.manifest", "--firmware", f"{d}/a/fw.bin", "--depfile", f"{d}/b/fw.bin")
        self.assertEqual((p.returncode, p.stderr),
                         (2, f"payload: refusing to write {d}/b/fw.bin: it is also the output {d}/a/fw.bin\n"))
        self.assertEqual(scratch_folder.snapshot(d), before)


class Packing(unittest.TestCase):
    def test_header_words(self):
        body = bytes(range(256)) * 20
        rc, err, out = run("hal file=b.bin ver=3.17 date=2016/3/4 mem_addr=0xc0080000 flag=0x18\n", {"b.bin": body})
        self.assertEqual(rc, 0, err)
        img = read(os.path.join(out, "hal.img"))
        self.assertEqual(len(img), 256 + len(body))
        self.assertEqual(img[256:], body)
        self.assertEqual(words(img), [zlib.crc32(body), 3 << 16 | 17, 2016 << 16 | 3 << 8 | 4, len(body),
                                      0xc0080000, 0x18, 0xa324eb90, 0, 0, 0])
        self.assertEqual(img[40:256], bytes(216))

    def test_dates_on_the_calendar_and_the_zero_date_are_taken(self):
        # 0/0/0 is the empty date word that the programmer's tests of a missing date pack.
        for text, y, m, d in (("2024/2/29", 2024, 2, 29), ("2000/02/29", 2000, 2, 29), ("2024/12/31", 2024, 12, 31),
                              ("0/0/0", 0, 0, 0)):
            with self.subTest(text):
                rc, err, out = run(f"bld gen=1 size=10 ver=1.0 date={text}\n")
                self.assertEqual(rc, 0, err)
                self.assertEqual(words(read(os.path.join(out, "bld.img")))[2], y << 16 | m << 8 | d)

    def test_forced_words_and_variant_crc(self):
        rc, err, out = run("bst gen=7 size=4096 ver=1.0 date=2024/1/1 magic=0x1 crc32=0x2 img_len=0x3 bst_count=2 "
                           "bst_img_len=2048 bst_crc32=auto\n")
        self.assertEqual(rc, 0, err)
        img = read(os.path.join(out, "bst.img"))
        w = words(img)
        self.assertEqual((w[0], w[3], w[6], w[7], w[9]), (2, 3, 1, 2, 2048))
        self.assertEqual(w[8], zlib.crc32(img[256:256 + 2048]))

    def test_forced_length_alone_gets_the_crc_of_that_many_body_bytes(self):
        body = bytes(range(256)) * 8
        for what, img_len, crc_over in (("shorter", 1000, body[:1000]), ("longer", 5000, body), ("zero", 0, b"")):
            with self.subTest(what):
                rc, err, out = run(f"bld file=b.bin ver=1.0 date=2024/1/1 img_len={img_len}\n", {"b.bin": body})
                self.assertEqual(rc, 0, err)
                w = words(read(os.path.join(out, "bld.img")))
                self.assertEqual((w[0], w[3]), (zlib.crc32(crc_over), img_len))

    def test_a_byte_order_mark_in_front_is_no_part_of_the_text(self):
        text = b"bld gen=1 size=10 ver=1.0 date=2024/1/1\n"
        rc, err, plain = run(text)
        self.assertEqual(rc, 0, err)
        rc, err, marked = run(b"\xef\xbb\xbf" + text)
        self.assertEqual(rc, 0, err)
        self.assertEqual(read(os.path.join(marked, "bld.img")), read(os.path.join(plain, "bld.img")))

    def test_packed_image_is_linked_as_it_is(self):
        packed = bytes(range(256)) + b"body"
        rc, err, out = run("rom file=p.img packed=1\n", {"p.img": packed})
        self.assertEqual(rc, 0, err)
        self.assertEqual(read(os.path.join(out, "rom.img")), packed)

    def test_a_body_through_a_symbolic_link_is_the_file_it_leads_to(self):
        rc, err, out = run("bld file=b.link ver=1.0 date=2024/1/1\n", {"b.bin": b"linked body", "b.link": "b.bin"})
        self.assertEqual(rc, 0, err)
        self.assertEqual(read(os.path.join(out, "bld.img"))[256:], b"linked body")

    def test_generated_bodies_are_fixed_and_differ_by_seed(self):
        a = run("bld gen=5 size=1000 ver=1.0 date=2024/1/1\n")[2]
        b = run("bld gen=5 size=1000 ver=1.0 date=2024/1/1\n")[2]
        c = run("bld gen=6 size=1000 ver=1.0 date=2024/1/1\n")[2]
        body = lambda d: read(os.path.join(d, "bld.img"))[256:]
        self.assertEqual(body(a), body(b))
        self.assertNotEqual(body(a), body(c))
        self.assertGreater(len(set(body(a))), 200, "content is not trivial")

    def test_generated_body_content_is_pinned(self):
        # The sample and test images, and the transcripts that print their CRCs, depend on these exact bytes.
        body = read(os.path.join(run("bld gen=5 size=1003 ver=1.0 date=2024/1/1\n")[2], "bld.img"))[256:]
        self.assertEqual((body[:12].hex(), body[-3:].hex(), zlib.crc32(body)),
                         ("bb6070c108a78b611d1a3fb8", "487274", 0x4b675486))


class WholeFirmwareFile(unittest.TestCase):
    MANIFEST = ("# every other image\n"
                "dsp gen=3 size=77 ver=1.0 date=2024/1/1\n"
                "bst gen=1 size=2048 ver=1.0 date=2024/1/1\n"
                "hal gen=2 size=1001 ver=1.2 date=2024/1/1 flag=0x10\n"
                "rom file=p.img packed=1\n")
    FILES = {"p.img": bytes(range(256)) + b"packed body"}

    def test_tables_then_each_image_behind_its_header(self):
        rc, err, fw = run(self.MANIFEST, self.FILES, firmware=True)
        self.assertEqual(rc, 0, err)
        rc, err, out = run(self.MANIFEST, self.FILES)
        self.assertEqual(rc, 0, err)
        data = read(fw)
        begin, end = words(data, 32), words(data[0x80:], 32)
        ids = {0: "bst", 3: "hal", 9: "rom", 10: "dsp"}
        at = 0x100
        for slot in range(32):
            if slot not in ids:
                self.assertEqual((begin[slot], end[slot]), (0, 0), slot)
                continue
            img = read(os.path.join(out, ids[slot] + ".img"))
            self.assertEqual(begin[slot], (at + 31) // 32 * 32, ids[slot])
            self.assertEqual(data[at:begin[slot]], bytes(begin[slot] - at), "padding of " + ids[slot])
            self.assertEqual(end[slot] - begin[slot], len(img), ids[slot])
            self.assertEqual(data[begin[slot]:end[slot]], img, ids[slot])
            at = end[slot]
        self.assertEqual(len(data), at, "the file ends with the last image")

    def test_not_bound_by_the_programmer_memory_map(self):
        rc, err, fw = run("pri file=big.bin ver=1.0 date=2024/1/1\n", {"big.bin": bytes(12000000)}, firmware=True)
        self.assertEqual(rc, 0, err)
        self.assertEqual(os.path.getsize(fw), 0x100 + 256 + 12000000)
        rc, err, _ = run("pri file=big.bin ver=1.0 date=2024/1/1\n", {"big.bin": bytes(12000000)})
        self.assertIn("do not fit below the stacks", err)

    def test_a_place_the_system_refuses_is_named_in_one_line(self):
        # the output's name, never that of the new file written beside it
        for what, place, error in (("/proc", None, "No such file or directory"),
                                   ("a read-only file system", "ro", "Read-only file system")):
            with self.subTest(what):
                d = folder({"m.manifest": b"bld gen=1 size=10 ver=1.0 date=2024/1/1\n"})
                fw = "/proc/ramwright.bin"
                if place:
                    os.mkdir(os.path.join(d, place))
                    scratch_folder.mount(self, "-t", "tmpfs", "-o", "ro", "tmpfs", os.path.join(d, place))
                    fw = os.path.join(d, place, "fw.bin")
                p = packer("--manifest", os.path.join(d, "m.manifest"), "--firmware", fw)
                self.assertEqual((p.returncode, p.stderr), (1, f"payload: cannot write {fw}: {error}\n"))

    def test_an_output_that_is_a_symbolic_link_stays_one(self):
        # The file it leads to gets the new bytes; one not there yet is made.
        for what, args, old, head in (
                ("--firmware to a file", ("--firmware", "{d}/out.link"), b"the old file\n",
                 bytes(8) + (0x100).to_bytes(4, "little")),  # bld, id 2, at 0x100
                ("--depfile to a file not there yet", ("--firmware", "{d}/fw.bin", "--depfile", "{d}/out.link"), None,
                 "{d}/fw.bin: {d}/m.manifest\n")):
            with self.subTest(what):
                d = folder({"m.manifest": b"bld gen=1 size=10 ver=1.0 date=2024/1/1\n", "out.link": "elsewhere/out",
                            **({"elsewhere/out": old} if old else {"elsewhere/x": b""})})
                p = packer("--manifest", f"{d}/m.manifest", *(a.format(d=d) for a in args))
                self.assertEqual((p.returncode, p.stderr), (0, ""))
                self.assertEqual(os.readlink(f"{d}/out.link"), "elsewhere/out")
                head = head.format(d=d).encode() if isinstance(head, str) else head
                self.assertEqual(read(f"{d}/elsewhere/out")[:len(head)], head)

    def test_an_output_written_over_keeps_its_mode_owner_and_group(self):
        # a new output gets the mode a new file gets; the owner and group only where the packer may set them (root)
        umask = os.umask(0)
        os.umask(umask)
        for what, mode, owner, want in (("mode 600", 0o600, None, 0o600),
                                        ("mode 604, another owner and group", 0o604, (1234, 5678), 0o604),
                                        ("a new output", None, None, 0o666 & ~umask)):
            with self.subTest(what):
                if owner and os.geteuid() != 0:
                    self.skipTest("only root may give a file another owner")
                d = folder({"m.manifest": b"bld gen=1 size=10 ver=1.0 date=2024/1/1\n"})
                fw = os.path.join(d, "fw.bin")
                if mode is not None:
                    with open(fw, "wb") as f:
                        f.write(b"the old file\n")
                    os.chmod(fw, mode)
                    if owner:
                        os.chown(fw, *owner)
                p = packer("--manifest", os.path.join(d, "m.manifest"), "--firmware", fw)
                self.assertEqual((p.returncode, p.stderr), (0, ""))
                st = os.stat(fw)
                self.assertEqual((st.st_size, oct(st.st_mode & 0o7777)), (0x100 + 256 + 10, oct(want)))
                if owner:
                    self.assertEqual((st.st_uid, st.st_gid), owner)

    def test_an_output_of_the_longest_name_is_written(self):
        # 255 bytes, in characters of two: the new file written beside it takes a shorter name
        d = folder({"m.manifest": b"bld gen=1 size=10 ver=1.0 date=2024/1/1\n"})
        fw, dep = os.path.join(d, "f" * 255), os.path.join(d, "\u00e9" * 127 + "d")
        p = packer("--manifest", os.path.join(d, "m.manifest"), "--firmware", fw, "--depfile", dep)
        self.assertEqual((p.returncode, p.stderr), (0, ""))
        self.assertEqual(sorted(os.listdir(d)), sorted(["m.manifest", os.path.basename(fw), os.path.basename(dep)]))
        self.assertEqual(read(dep), f"{fw}: {d}/m.manifest\n".encode())

    def test_a_full_disk_leaves_the_old_file_and_no_partial_one(self):
        d = folder({"m.manifest": b"bld gen=1 size=200000 ver=1.0 date=2024/1/1\n"})
        disk = os.path.join(d, "disk")
        os.mkdir(disk)
        scratch_folder.mount(self, "-t", "tmpfs", "-o", "size=64k", "tmpfs", disk)
        fw = os.path.join(disk, "fw.bin")
        with open(fw, "wb") as f:
            f.write(b"the old file\n")
        p = packer("--manifest", os.path.join(d, "m.manifest"), "--firmware", fw)
        self.assertEqual((p.returncode, p.stderr), (1, f"payload: cannot write {fw}: No space left on device\n"))
        self.assertEqual(os.listdir(disk), ["fw.bin"])
        self.assertEqual(read(fw), b"the old file\n")

    def test_a_large_old_file_is_not_read_whole_to_compare_it(self):
        # 50 GB that take no room on the disk, against the packer's 512 MiB of address space
        d = folder({"m.manifest": b"bld gen=1 size=10 ver=1.0 date=2024/1/1\n"})
        fw = os.path.join(d, "fw.bin")
        with open(fw, "wb") as f:
            f.truncate(50 << 30)
        p = packer("--manifest", os.path.join(d, "m.manifest"), "--firmware", fw)
        self.assertEqual((p.returncode, p.stderr), (0, ""))
        self.assertEqual(os.path.getsize(fw), 0x100 + 256 + 10)

    def test_bad_manifest_writes_no_file(self):
        rc, err, fw = run("bld gen=1 size=10 ver=1 date=2024/1/1\n", firmware=True)
        self.assertEqual(rc, 1)
        self.assertIn("m.manifest:1: ver:", err)
        self.assertFalse(os.path.exists(fw))


if __name__ == "__main__":
    scratch_folder.run_tests(SCRATCH)
