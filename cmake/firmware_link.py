#!/usr/bin/env python3
"""Link launcher of the host build: pre-links the firmware into one object.

CMake runs every executable's link command through this script. When the
command names firmware archives (the libraries marked with vantrel_firmware()),
they are replaced by one relocatable object built here:

  1. one relocatable link (ld -r) of all of them, whole, with
     firmware_sections.ld: every writable data section goes into
     vantrel_fw_data or vantrel_fw_bss, the firmware RAM that the virtual
     board's reset entry restores at each power-on;
  2. one rename pass (firmware_symbols.syms): the allocator, abort, the failed
     assert and main of the image go to the firmware's own; hidden symbols
     (a library's internal helpers) and vague-linkage data become local;
  3. a check that fails the link when anything escaped: a writable section
     outside the firmware RAM, thread-local data, a dynamic initialiser, or an
     undefined reference to an allocator or a process-ending call that the
     rename pass does not cover (firmware_escapes.txt).

The object is kept beside the executable as <output>.firmware.o.

Usage: firmware_link.py CONFIG -- LINK COMMAND...
   or: firmware_link.py CONFIG --image OUT ARCHIVE... (build and check only)
"""
import os
import re
import subprocess
import sys


def read_config(path):
    config = {"archives": []}
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            key, _, value = line.partition("=")
            if key == "archive":
                config["archives"].append(os.path.realpath(value))
            else:
                config[key] = value
    return config


def read_renames(path):
    renames = []
    with open(path) as f:
        for line in f:
            fields = line.split("#", 1)[0].split()
            if len(fields) >= 2:
                renames.append((fields[0], fields[1]))
    return renames


def read_names(path):
    names = set()
    with open(path) as f:
        for line in f:
            names.update(line.split("#", 1)[0].split())
    return names


def run(args):
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        sys.stderr.write(result.stderr)
        raise SystemExit(f"firmware link: {' '.join(args[:2])} ... failed")
    return result.stdout


def rename_passes(renames):
    """objcopy refuses a list that sends two names to one target (new and new[]
    both to the firmware's new), so the one rename pass is given to objcopy as
    the fewest lists in which every target appears once."""
    passes = []
    for source, target in renames:
        for names in passes:
            if target not in names.values():
                names[source] = target
                break
        else:
            passes.append({source: target})
    return passes


# Writable sections that may stay where they are: data that is constant once
# the loader has relocated it, the constructor tables (their entries are
# checked below) and the sanitizers' and coverage instrumentation's own
# bookkeeping.
KEPT_WRITABLE = re.compile(
    r"^(vantrel_fw_data|vantrel_fw_bss|\.data\.rel\.ro(\..*)?|\.init_array(\..*)?|\.fini_array(\..*)?"
    r"|\.preinit_array|asan_globals|__sancov_.*|__llvm_prf_.*|\.ASan.*)$")
# The compilers name a translation unit's dynamic initialiser _GLOBAL__sub_I_;
# the sanitizers' own registration functions carry priority 99 (GCC) or have
# other names (Clang).
DYNAMIC_INIT = re.compile(r"^_GLOBAL__sub_I_(?!00099_)")


def writable_sections(readelf, obj):
    out = run([readelf, "-S", "-W", obj])
    found = []
    for line in out.splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+(\S+)\s+\S+\s+\S+\s+\S+\s+\S+\s+(\S*)", line)
        if not m:
            continue
        name, kind, flags = m.groups()
        if kind in ("NULL", "RELA", "REL", "SYMTAB", "STRTAB", "GROUP"):
            continue
        if "W" in flags or "T" in flags:
            found.append((name, flags))
    return found


def where_referenced(nm, archives, names):
    """Archive members that reference or define the given names, for the error."""
    hits = []
    for archive in archives:
        out = subprocess.run([nm, "-A", archive], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             text=True).stdout
        for line in out.splitlines():
            fields = line.split()
            if fields and fields[-1] in names:
                hits.append(f"    {line.split(':')[1] if ':' in line else line}: {fields[-1]}")
    return hits


def check(config, obj, archives, escapes):
    problems = []
    for name, flags in writable_sections(config["readelf"], obj):
        if "T" in flags:
            problems.append(f"thread-local section {name}: firmware has no thread-local storage")
        elif not KEPT_WRITABLE.match(name):
            problems.append(f"writable section {name} is outside the firmware RAM sections")
    symbols = run([config["nm"], obj]).splitlines()
    undefined = set()
    bad_symbols = set()
    for line in symbols:
        fields = line.split()
        if len(fields) == 2 and fields[0] in ("U", "w"):
            undefined.add(fields[1])
        elif len(fields) == 3 and DYNAMIC_INIT.match(fields[2]):
            problems.append(f"dynamic initialiser {fields[2]}: firmware globals must be constant-initialised")
    for name in sorted(undefined & escapes):
        problems.append(f"reference to {name} escapes the firmware heap and crash path")
        bad_symbols.add(name)
    if problems:
        sys.stderr.write("firmware link: the firmware image breaks the firmware/host seam:\n")
        for p in problems:
            sys.stderr.write(f"  {p}\n")
        if bad_symbols:
            sys.stderr.write("  referenced from:\n")
            sys.stderr.write("\n".join(where_referenced(config["nm"], archives, bad_symbols)) + "\n")
        raise SystemExit(1)


def localize(config, obj, out):
    """Hidden symbols are a library's internal helpers: they stay inside the
    image. Inline variables, template statics and statics of inline functions are
    merged across objects by name at the final link. A host object that
    includes the same header would otherwise lend the firmware its own copy,
    outside the firmware RAM; the firmware keeps its copy to itself."""
    run([config["objcopy"], "--localize-hidden", obj])
    names = []
    for line in run([config["nm"], "--defined-only", obj]).splitlines():
        fields = line.split()
        # C++ names only: an unmangled weak object is a deliberate default
        # that other code may replace (FatFs's VolToPart, for one).
        if len(fields) == 3 and fields[1] in ("u", "V", "v") and fields[2].startswith("_Z"):
            names.append(fields[2])
    if names:
        listing = out + ".local.syms"
        with open(listing, "w") as f:
            f.writelines(n + "\n" for n in names)
        run([config["objcopy"], f"--localize-symbols={listing}", obj])
        os.remove(listing)


def build_image(config, archives, out):
    renames = read_renames(config["symbols"])
    escapes = read_names(config["escapes"]) | {source for source, _ in renames}
    prelinked = out + ".prelink.o"
    run([config["ld"], "-r", "-d", "--force-group-allocation", "-T", config["sections"], "--whole-archive",
         *archives, "--no-whole-archive", "-o", prelinked])
    for i, names in enumerate(rename_passes(renames)):
        syms = f"{out}.rename{i}.syms"
        with open(syms, "w") as f:
            f.writelines(f"{s} {t}\n" for s, t in names.items())
        run([config["objcopy"], f"--redefine-syms={syms}", prelinked])
        os.remove(syms)
    localize(config, prelinked, out)
    check(config, prelinked, archives, escapes)
    os.replace(prelinked, out)


def main(argv):
    if len(argv) < 3:
        raise SystemExit(__doc__)
    config = read_config(argv[1])
    if argv[2] == "--image":
        build_image(config, [os.path.realpath(a) for a in argv[4:]], argv[3])
        return 0
    if argv[2] != "--":
        raise SystemExit(__doc__)
    command = argv[3:]
    firmware = set(config["archives"])
    archives, first = [], None
    kept = []
    for arg in command:
        path = os.path.realpath(arg) if arg.endswith(".a") else None
        if path in firmware:
            if path not in archives:
                archives.append(path)
            if first is None:
                first = len(kept)
                kept.append(None)
            continue
        kept.append(arg)
    if archives:
        output = command[command.index("-o") + 1]
        image = output + ".firmware.o"
        build_image(config, archives, image)
        kept[first] = image
    os.execvp(kept[0], kept)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
