#!/usr/bin/env python3
"""The chip image: one relocatable object of the whole firmware, checked.

  1. ld -r of every firmware archive, whole (the reset entry and vector table
     are in one of them), and the rename pass of firmware_symbols.syms except
     the names the virtual board alone needs renamed (main);
  2. no firmware object may refer to the virtual board: names of its kernel,
     chip models, machine or host C library fortification are refused;
  3. a trial link with the RAM layout keeps what the vector table reaches (as
     the final link does); every symbol it still needs must be on the
     allow-list (the FreeRTOS kernel's API and port, the C and C++ runtime);
  4. the same link with the C library gives the sizes and the heap.
"""
import argparse
import os
import re
import subprocess
import sys


def run(args):
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        sys.stderr.write(result.stdout + result.stderr)
        raise SystemExit(f"chip image: {' '.join(args[:3])} ... failed")
    return result.stdout


def names(path):
    found = set()
    with open(path) as f:
        for line in f:
            found.update(line.split("#", 1)[0].split())
    return found


def undefined(nm, obj):
    return {line.split()[1] for line in run([nm, "-u", obj]).splitlines() if len(line.split()) == 2}


HOST_NAMES = re.compile(
    r"^(vcpu_|vk_|vantrel_chip|_ZN\d+vantrel_chip|vantrel_fw_ram|chip_|pthread_|__isoc99_|__\w+_chk$|__assert_fail$"
    r"|__errno_location$|__libc_|_IO_)")


def main():
    p = argparse.ArgumentParser()
    for option in ("cc", "ld", "objcopy", "nm", "cpu", "symbols", "allowed", "script", "out"):
        p.add_argument("--" + option, required=True)
    p.add_argument("archives", nargs="+")
    a = p.parse_args()

    full = a.out + ".full.o"
    run([a.ld, "-r", "--whole-archive", *a.archives, "--no-whole-archive", "-o", full])
    passes = []
    with open(a.symbols) as f:
        for line in f:
            fields = line.split("#", 1)[0].split()
            if len(fields) < 2 or "host" in fields[2:]:
                continue
            for names_of_pass in passes:
                if fields[1] not in names_of_pass.values():
                    names_of_pass[fields[0]] = fields[1]
                    break
            else:
                passes.append({fields[0]: fields[1]})
    for i, renames in enumerate(passes):
        syms = f"{a.out}.rename{i}.syms"
        with open(syms, "w") as f:
            f.writelines(f"{s} {t}\n" for s, t in renames.items())
        run([a.objcopy, f"--redefine-syms={syms}", full])
        os.remove(syms)
    run([a.objcopy, "--localize-hidden", full])

    problems = []
    leaks = sorted(n for n in undefined(a.nm, full) if HOST_NAMES.match(n))
    problems += [f"refers to the virtual board or the host C library: {n}" for n in leaks]

    # The final link keeps what the vector table reaches; without the C
    # library, its complaints are exactly what the image still needs.
    elf = os.path.splitext(a.out)[0] + ".elf"
    link = [a.cc, *a.cpu.split(), "-nostartfiles", "-T", a.script, full, "-Wl,--gc-sections"]
    result = subprocess.run(link + ["-nostdlib", "-Wl,--warn-unresolved-symbols", "-o", elf],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        sys.stderr.write(result.stdout)
        raise SystemExit("chip image: trial link failed")
    needed = set(re.findall(r"undefined reference to `([^']+)'", result.stdout))
    allowed = names(a.allowed)
    extra = sorted(needed - allowed)
    problems += [f"needs {n}, which is neither the kernel's nor the C library's" for n in extra]
    if problems:
        sys.stderr.write("chip image: the firmware does not stand on the chip's kernel and C library alone:\n")
        sys.stderr.write("".join(f"  {p}\n" for p in problems))
        raise SystemExit(1)

    run(link + ["--specs=nano.specs", "-Wl,--unresolved-symbols=ignore-all", "-o", elf])
    symbols = {}
    for line in run([a.nm, elf]).splitlines():
        fields = line.split()
        if len(fields) == 3:
            symbols[fields[2]] = int(fields[0], 16)
    text = symbols["_sidata"] - 0x20000000
    data = symbols["_edata"] - symbols["_sdata"]
    bss = symbols["_ebss"] - symbols["_sbss"]
    heap = symbols["__heap_end"] - symbols["__heap_start"]
    os.replace(full, a.out)
    print(f"chip image: text {text}, data {data}, bss {bss} bytes; heap {heap} bytes "
          f"(C library included, FreeRTOS kernel not)")


if __name__ == "__main__":
    main()
