#!/usr/bin/env python3
"""`make image` as a user runs it: output folders that cannot be one stop it with one line naming the cause, paths
with spaces work, an image longer than its partition is built after one warning line, a run that would write over
its manifest, a body or the image of BUILD or of the checkout's default build, write into a loop of symbolic links or
read a manifest without end, is refused with one line, and an output whose content is unchanged keeps its file.

    make_image_test.py SOURCE_DIR BUILD_DIR
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import scratch_folder

SOURCE_DIR, BUILD_DIR = sys.argv[1], sys.argv[2]
del sys.argv[1:3]
SCRATCH = scratch_folder.make("make image test ")
MANIFEST = "bld gen=2 size=1000 ver=2.3 date=2024/05/17\n"
LINKER = os.path.join(SOURCE_DIR, "tools", "link_image.py")


def make_image(manifest, out, *settings, checkout=SOURCE_DIR):
    # as a user runs it, not as a sub-make of the build that runs the tests
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    p = subprocess.run(["make", "-s", "-C", checkout, "image", f"BUILD={BUILD_DIR}", f"MANIFEST={manifest}",
                        f"OUT={out}", *settings], capture_output=True, text=True, env=env, timeout=300)
    return p.returncode, p.stdout, p.stderr


def own_lines(err):
    """The lines of standard error but make's note of a failed recipe."""
    return [line for line in err.splitlines() if not line.startswith("make: *** ")]


def files_in(folder):
    """Each regular file under `folder` with its inode, size and modification time."""
    return {path: stamp for path, stamp in scratch_folder.snapshot(folder).items() if os.path.isfile(path)}


def scratch(name, text=None):
    path = os.path.join(SCRATCH, name)
    if text is not None:
        with open(path, "w") as f:
            f.write(text)
    return path


class OutputFolder(unittest.TestCase):
    def test_a_folder_that_cannot_be_made_is_named_in_one_line(self):
        # An OUT that is there and is not a folder, or below a file, is refused (the linker's status 2, in make's
        # note); one the system refuses fails as a write does (1).
        manifest = scratch("m.manifest", MANIFEST)
        a_file = scratch("a file", "not a folder\n")
        os.symlink("nowhere/out", scratch("a link to nothing"))
        for what, out, message, status in (
                ("an existing file", a_file, f"OUT={a_file} is a file, not a folder", 2),
                ("a symbolic link that leads to nothing", scratch("a link to nothing"),
                 f"OUT={scratch('a link to nothing')} is a symbolic link that leads to nothing", 2),
                ("a folder below a file", os.path.join(a_file, "out"),
                 f"cannot create the folder OUT={a_file}/out: Not a directory", 2),
                ("a place the system refuses", "/proc/ramwright-out",
                 "cannot create the folder OUT=/proc/ramwright-out: ", 1)):
            with self.subTest(what):
                rc, _, err = make_image(manifest, out)
                self.assertNotEqual(rc, 0)
                # one line of its own, besides make's note of the failed recipe
                lines = [line for line in err.splitlines() if not line.startswith("make: *** ")]
                self.assertEqual(len(lines), 1, err)
                self.assertTrue(lines[0].startswith(f"make image: {message}"), err)
                self.assertTrue(err.endswith(f"] Error {status}\n"), err)
        self.assertFalse(os.path.lexists(scratch("nowhere")))

    def test_spaces_in_the_manifest_and_folder_names(self):
        manifest = scratch("my images.manifest", MANIFEST)
        for settings in ((), ("SM_HOST=3",)):
            with self.subTest(settings=settings):
                out = scratch("out folder" + "".join(settings))
                rc, stdout, err = make_image(manifest, out, *settings)
                self.assertEqual(rc, 0, err)
                elf = os.path.join(out, "ramwright.elf")
                self.assertEqual(stdout, elf + "\n")
                self.assertTrue(os.path.getsize(elf) > 0 and os.path.getsize(os.path.join(out, "ramwright.bin")) > 0)
                self.assertEqual(os.path.exists(os.path.join(out, "sm_host.cpp")), bool(settings))
                with open(os.path.join(out, "ramwright.map")) as f:
                    self.assertIn(f"\nOUTPUT({elf} elf32-littlearm)\n", f.read())

    def test_a_full_disk_leaves_the_old_image_and_no_partial_file(self):
        # 64 KiB: room for the packed images and their object, not for the linked ELF file (about 140 KB); with a
        # body of 28000 bytes, room for the packed image, not for the object that holds it as well.
        for what, body, last, failed, payload in (
                ("the ELF file", 1000, "linking {out}/ramwright.elf failed", "final link failed",
                 ["bld.img", "descriptor.txt", "payload.S", "payload.S.o"]),
                ("the payload's object", 28000, "compiling {out}/payload/payload.S failed",
                 "of {out}/payload/payload.S.o: 'No space left on device'",
                 ["bld.img", "descriptor.txt", "payload.S"])):
            with self.subTest(what):
                out = tempfile.mkdtemp(dir=SCRATCH)
                scratch_folder.mount(self, "-t", "tmpfs", "-o", "size=64k", "tmpfs", out)
                elf = os.path.join(out, "ramwright.elf")
                with open(elf, "w") as f:
                    f.write("the old image\n")
                rc, _, err = make_image(scratch("m.manifest", f"bld gen=2 size={body} ver=2.3 date=2024/05/17\n"), out)
                self.assertEqual(rc, 2, err)
                self.assertEqual(own_lines(err)[-1], "make image: " + last.format(out=out), err)
                self.assertIn(failed.format(out=out), err)
                self.assertIn("No space left on device", err)
                with open(elf) as f:
                    self.assertEqual(f.read(), "the old image\n")
                self.assertEqual(sorted(os.listdir(out)), ["payload", "ramwright.elf"])
                self.assertEqual(sorted(os.listdir(os.path.join(out, "payload"))), payload)

    def test_a_read_only_out_is_named_and_left_as_it_was(self):
        out = scratch("read-only")
        os.mkdir(out)
        scratch_folder.mount(self, "-t", "tmpfs", "tmpfs", out)
        manifest = scratch("m.manifest", MANIFEST)
        rc, _, err = make_image(manifest, out)
        self.assertEqual(rc, 0, err)
        subprocess.run(["mount", "-o", "remount,ro", out], check=True, timeout=20)
        before = scratch_folder.snapshot(out)
        rc, _, err = make_image(manifest, out)
        self.assertEqual(rc, 2, err)
        self.assertEqual(own_lines(err), [f"make image: cannot write {out}/payload/payload.S.o: Read-only file system"])
        self.assertEqual(scratch_folder.snapshot(out), before)


class Bodies(unittest.TestCase):
    def test_a_body_that_is_not_a_regular_file_stops_it_in_one_line(self):
        os.mkfifo(scratch("body.fifo"))
        for what, body, path in (("a device that never ends", "/dev/zero", "/dev/zero"),
                                 ("a FIFO", "body.fifo", scratch("body.fifo"))):
            with self.subTest(what):
                manifest = scratch("body.manifest", f"bld file={body} ver=2.3 date=2024/05/17\n")
                rc, _, err = make_image(manifest, scratch("body out"))
                self.assertEqual(rc, 2, err)
                lines = [line for line in err.splitlines() if not line.startswith("make: *** ")]
                self.assertEqual(lines, [f"payload: {manifest}:1: file: {path} is not a regular file"])


class Refused(unittest.TestCase):
    """Runs that would write over an input or the default build's image, or read a manifest without end: one line
    of their own, every file as it was."""
    BODY = "pri file={body} ver=1.0 date=2024/05/17\n"

    def refused(self, manifest, out, settings, line, untouched, checkout=SOURCE_DIR):
        before = scratch_folder.snapshot(*untouched)
        rc, stdout, err = make_image(manifest, out, *settings, checkout=checkout)
        self.assertEqual(rc, 2, err)
        self.assertEqual([e for e in err.splitlines() if not e.startswith("make: *** ")], [line])
        self.assertTrue(err.endswith("] Error 2\n"), err)  # the linker's own status, in make's note
        self.assertEqual(scratch_folder.snapshot(*untouched), before)

    def test_an_output_that_is_an_input(self):
        for what, manifest, body, settings, output in (
                ("a body named as the binary", "m.manifest", "out/ramwright.bin", (), "ramwright.bin"),
                ("a body named as the ELF file", "m.manifest", "out/ramwright.elf", (), "ramwright.elf"),
                ("the manifest named as the link map", "out/ramwright.map", None, (), "ramwright.map"),
                ("the manifest named as the sector-media host's source", "out/sm_host.cpp", None, ("SM_HOST=3",),
                 "sm_host.cpp"),
                ("a body named as its packed image", "m.manifest", "out/payload/pri.img", (), "payload/pri.img"),
                ("a body named as the payload's object", "m.manifest", "out/payload/payload.S.o", (),
                 "payload/payload.S.o")):
            with self.subTest(what):
                d = tempfile.mkdtemp(dir=SCRATCH)
                os.makedirs(os.path.join(d, "out", "payload"))
                manifest = scratch(os.path.join(d, manifest), self.BODY.format(body=body) if body else MANIFEST)
                if body:
                    scratch(os.path.join(d, body), "a body\n")
                self.refused(manifest, os.path.join(d, "out"), settings,
                             f"make image: refusing to write {d}/out/{output}: it is "
                             + (f"the file= body of {manifest}:1" if body else "the manifest"), [d])

    def test_an_output_in_a_loop_of_symbolic_links(self):
        for what, link, output in (("OUT/ramwright.map", "out/ramwright.map", "out/ramwright.map"),
                                   ("OUT itself", "out", "out/payload/bld.img")):
            with self.subTest(what):
                d = tempfile.mkdtemp(dir=SCRATCH)
                os.makedirs(os.path.join(d, os.path.dirname(link)), exist_ok=True)
                os.symlink(os.path.basename(link) + ".2", os.path.join(d, link))
                os.symlink(os.path.basename(link), os.path.join(d, link + ".2"))
                self.refused(scratch("m.manifest", MANIFEST), os.path.join(d, "out"), (),
                             f"make image: refusing to write {d}/{output}: Too many levels of symbolic links", [d])

    def test_a_manifest_that_is_not_a_regular_file(self):
        os.mkfifo(scratch("manifest.fifo"))
        for what, manifest in (("a device that never ends", "/dev/zero"), ("a FIFO", scratch("manifest.fifo"))):
            with self.subTest(what):
                out = scratch("never made")
                self.refused(manifest, out, (), f"payload: the manifest {manifest} is not a regular file", [out])

    def test_the_default_build_s_firmware_folder(self):
        # BUILD's firmware folder; named as the default build's when BUILD is the checkout's build/firmware
        default = os.path.join(BUILD_DIR, "firmware")
        checkout_default = os.path.join(os.path.realpath(SOURCE_DIR), "build", "firmware")
        named = (f"the default build's firmware folder {checkout_default}"
                 if os.path.samefile(os.path.dirname(default), os.path.dirname(checkout_default)) else
                 f"BUILD's firmware folder {default}")
        os.symlink(default, scratch("default link"))
        links = {"payload link": ("payload", "payload"), "elf link": ("ramwright.elf", "ramwright.elf")}
        for out, (name, to) in links.items():
            os.mkdir(scratch(out))
            os.symlink(os.path.join(default, to), os.path.join(scratch(out), name))
        is_default = f"it is {named}"
        lies_in = f"it lies in {named}"
        for what, out, line in (
                ("absolute", default, f"refusing to write into OUT={default}: {is_default}"),
                ("relative to the source folder", os.path.relpath(default, SOURCE_DIR),
                 f"refusing to write into OUT={os.path.relpath(default, SOURCE_DIR)}: {is_default}"),
                ("through a symbolic link", scratch("default link"),
                 f"refusing to write into OUT={scratch('default link')}: {is_default}"),
                ("OUT/payload a link to its payload folder", scratch("payload link"),
                 f"refusing to write {scratch('payload link')}/payload/bld.img: {lies_in}"),
                ("OUT/ramwright.elf a link to its ELF file", scratch("elf link"),
                 f"refusing to write {scratch('elf link')}/ramwright.elf: {lies_in}"),
                ("a folder inside it", os.path.join(default, "mine"),
                 f"refusing to write {default}/mine/payload/bld.img: {lies_in}")):
            with self.subTest(what):
                self.refused(scratch("m.manifest", MANIFEST), out, ("SM_HOST=3",), f"make image: {line}",
                             [os.path.join(default, name) for name in ("ramwright.elf", "ramwright.bin",
                                                                       "ramwright.map", "sm_host.cpp", "payload",
                                                                       "mine")])


    def test_the_checkout_s_default_build_whatever_build_is(self):
        # A checkout of its own: this Makefile and tools, a default build/firmware with an image of a make run, and
        # BUILD the build of these tests.
        checkout = tempfile.mkdtemp(dir=SCRATCH)
        shutil.copy(os.path.join(SOURCE_DIR, "Makefile"), checkout)
        os.symlink(os.path.join(SOURCE_DIR, "tools"), os.path.join(checkout, "tools"))
        default = os.path.join(os.path.realpath(checkout), "build", "firmware")
        os.makedirs(os.path.join(default, "payload"))
        for name in ("ramwright.elf", "payload/payload.S.o"):
            scratch(os.path.join(default, name), "make run's image\n")
        os.symlink(default, os.path.join(checkout, "default link"))
        own = os.path.join(BUILD_DIR, "firmware")
        for what, out, line in (
                ("the folder", "build/firmware", f"refusing to write into OUT=build/firmware: it is the default "
                                                 f"build's firmware folder {default}"),
                ("through a symbolic link", "default link/", f"refusing to write into OUT=default link/: it is the "
                                                            f"default build's firmware folder {default}"),
                ("a folder inside it", "build/firmware/payload",
                 f"refusing to write {default}/payload/payload/bld.img: it lies in the default build's firmware "
                 f"folder {default}"),
                ("BUILD's own", own, f"refusing to write into OUT={own}: it is BUILD's firmware folder {own}")):
            with self.subTest(what):
                self.refused(scratch("m.manifest", MANIFEST), out, ("SM_HOST=3",), f"make image: {line}",
                             [default] + [os.path.join(own, n) for n in ("ramwright.elf", "ramwright.bin", "payload")],
                             checkout)
        with self.subTest("a default build not made yet"):
            shutil.rmtree(os.path.join(checkout, "build"))
            self.refused(scratch("m.manifest", MANIFEST), "build/firmware/mine", (),
                         f"make image: refusing to write {default}/mine/payload/bld.img: it lies in the default "
                         f"build's firmware folder {default}", [checkout], checkout)

    def test_an_empty_out_dir_given_to_the_linker(self):
        d = tempfile.mkdtemp(dir=SCRATCH)
        manifest = scratch(os.path.join(d, "m.manifest"), MANIFEST)
        before = scratch_folder.snapshot(d)
        p = subprocess.run([sys.executable, LINKER, "--kit", os.path.join(BUILD_DIR, "firmware", "image-kit.json"),
                            "--manifest", manifest, "--out-dir", ""], cwd=d, capture_output=True, text=True,
                           timeout=300)
        self.assertEqual((p.returncode, p.stderr), (2, "make image: --out-dir: empty folder name\n"))
        self.assertEqual(scratch_folder.snapshot(d), before)


class Unchanged(unittest.TestCase):
    def test_an_output_whose_content_is_unchanged_keeps_its_file_and_time(self):
        out = scratch("twice")
        manifest = "bld gen=2 size=1000 ver=2.3 date=2024/05/17\nhal gen=3 size=500 ver=1.{minor} date=2024/05/17\n"
        rc, _, err = make_image(scratch("twice.manifest", manifest.format(minor=0)), out, "SM_HOST=3")
        self.assertEqual(rc, 0, err)
        first = files_in(out)
        self.assertEqual(len(first), 10)  # the ELF, .bin, .map, sm_host.cpp; 2 images, payload.S, descriptor, 2 objects
        rc, _, err = make_image(scratch("twice.manifest"), out, "SM_HOST=3")
        self.assertEqual((rc, files_in(out)), (0, first), err)
        # hal's version: its image, the object that holds it and the linked files; the same sizes, the same map
        rc, _, err = make_image(scratch("twice.manifest", manifest.format(minor=1)), out, "SM_HOST=3")
        self.assertEqual(rc, 0, err)
        now = files_in(out)
        self.assertEqual(now.keys(), first.keys())
        self.assertEqual({os.path.relpath(path, out) for path in first if now[path] != first[path]},
                         {"payload/hal.img", "payload/payload.S.o", "ramwright.elf", "ramwright.bin"})


class WrittenOver(unittest.TestCase):
    def test_an_output_whose_content_changes_keeps_its_mode(self):
        # the binary as objcopy writes it, the ELF file as the linker makes it anew
        out = scratch("modes")
        manifest = "bld gen=2 size=1000 ver=2.{minor} date=2024/05/17\n"
        rc, _, err = make_image(scratch("modes.manifest", manifest.format(minor=3)), out)
        self.assertEqual(rc, 0, err)
        modes = {"ramwright.bin": 0o600, "ramwright.elf": 0o710}
        for name, mode in modes.items():
            os.chmod(os.path.join(out, name), mode)
        before = files_in(out)
        rc, _, err = make_image(scratch("modes.manifest", manifest.format(minor=4)), out)
        self.assertEqual(rc, 0, err)
        now = files_in(out)
        for name, mode in modes.items():
            path = os.path.join(out, name)
            self.assertNotEqual(now[path], before[path], name)
            self.assertEqual(oct(os.stat(path).st_mode & 0o7777), oct(mode), name)


class FirmwareBuildLog(unittest.TestCase):
    def test_is_no_file_in_the_build_folder(self):
        # The firmware build's output goes to a file of its own, not to a name a user's file may have.
        manifest = os.path.join(BUILD_DIR, "image-firmware.log")  # where earlier versions kept that output
        with open(manifest, "w") as f:
            f.write(MANIFEST)
        try:
            rc, _, err = make_image(manifest, scratch("out of a manifest in the build folder"))
            self.assertEqual(rc, 0, err)
            with open(manifest) as f:
                self.assertEqual(f.read(), MANIFEST)
        finally:
            os.remove(manifest)


class LongerThanItsPartition(unittest.TestCase):
    def test_built_after_one_warning_line_each(self):
        warning = ("make image: warning: {m}: the {name} image is {length} bytes (img_len), larger than its partition "
                   "of {size} bytes: the programmer will fail it with \"invalid length\"")
        for what, text, longer in (
                ("a boot strap above 2048 bytes without variants, an image one byte over, one in a partition of size 0",
                 "bst gen=33 size=4096 ver=1.0 date=2024/02/01 bst_count=2\n"
                 "bld gen=2 size=1000 ver=2.3 date=2024/05/17\n"
                 "hal gen=22 size=262145 ver=1.0 date=2024/01/01\n"
                 "pba gen=23 size=16 ver=1.0 date=2024/01/01\n"
                 "rom gen=24 size=100 ver=1.0 date=2024/01/01 img_len=10485761\n",
                 [("bst", 4096, 2048), ("hal", 262145, 262144), ("pba", 16, 0), ("rom", 10485761, 10485760)]),
                ("a boot strap whose variant fits, an image exactly its partition's size, nothing in size 0",
                 "bst gen=31 size=4096 ver=1.0 date=2024/02/01 bst_count=2 bst_img_len=2048 bst_crc32=auto\n"
                 "hal gen=22 size=262144 ver=1.0 date=2024/01/01\n"
                 "pba gen=23 size=0 ver=1.0 date=2024/01/01\n",
                 [])):
            with self.subTest(what):
                manifest = scratch("long.manifest", text)
                out = scratch("long out")
                rc, stdout, err = make_image(manifest, out)
                self.assertEqual(rc, 0, err)
                self.assertEqual(stdout, os.path.join(out, "ramwright.elf") + "\n")
                self.assertEqual(err.splitlines(), [warning.format(m=manifest, name=n, length=length, size=size)
                                                    for n, length, size in longer])


if __name__ == "__main__":
    scratch_folder.run_tests(SCRATCH)
