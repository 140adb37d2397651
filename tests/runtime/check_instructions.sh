#!/bin/sh
# The daemon uses nothing that its weakest CPUs lack. A router's MIPS core and an ARMv5 board have
# no floating-point unit, and their kernels do not emulate one: a single floating-point
# instruction, even one that saves registers on entry to printf, ends the daemon by SIGILL. A
# Pentium has no cmov and no long nop. A RISC-V board's core may have nothing past RV64GC (SiFive's
# U54: no vector or bit manipulation instructions). So every instruction of the binary is read,
# from the copy that keeps its symbols (on ARM they mark the data words between functions, which
# would read as instructions), and its attributes are read for the float ABI and the instruction
# set.
# Usage: check_instructions.sh UNSTRIPPED_BINARY OBJDUMP READELF LACKS...
#   LACKS: float (no floating-point unit), i686 (a Pentium), mips32r2 (MIPS32 release 1 only),
#          beyond-rv64gc (RV64GC only)
set -eu
binary=$1 objdump=$2 readelf=$3
shift 3
machine=$("$readelf" -h "$binary" | sed -n 's/^ *Machine: *//p')
attributes=$("$readelf" -A "$binary")
listing=$(mktemp)
trap 'rm -f "$listing"' EXIT
# One line per instruction: its mnemonic, then its operands.
"$objdump" -d --no-show-raw-insn "$binary" |
    sed -n 's/^ *[0-9a-f][0-9a-f]*:[[:space:]]*//p' >"$listing"
instructions=$(wc -l <"$listing")
echo "$binary: $machine, $instructions instructions"
[ "$instructions" -gt 100 ] || { echo "FAIL: $objdump found no code in $binary"; exit 1; }

problems=0
# Prints the instructions that match the extended regular expression, and counts a problem.
forbid() {
    what=$1 pattern=$2
    found=$(grep -E "$pattern" "$listing" || true)
    if [ -n "$found" ]; then
        echo "FAIL: $(echo "$found" | wc -l) $what, the first:"
        echo "$found" | head -5 | sed 's/^/    /'
        problems=$((problems + 1))
    fi
}
# Fails unless the attributes say so.
attribute() {
    what=$1 pattern=$2
    if ! echo "$attributes" | grep -Eq "$pattern"; then
        echo "FAIL: $what: readelf -A does not say '$pattern':"
        echo "$attributes" | sed 's/^/    /'
        problems=$((problems + 1))
    fi
}
refuse_attribute() {
    what=$1 pattern=$2
    if echo "$attributes" | grep -Eq "$pattern"; then
        echo "FAIL: $what: readelf -A says $(echo "$attributes" | grep -E "$pattern")"
        problems=$((problems + 1))
    fi
}

for lack in "$@"; do
    case $lack:$machine in
    float:MIPS*)
        # Coprocessor 1: its loads, stores and moves, its branches, and every arithmetic
        # instruction on a format (.s, .d, .w, .l, .ps), comparisons (c.lt.d) included.
        forbid "floating-point instructions" \
            '^([ls][wdu]x?c1|[ls]w[lr]c1|m[ft]h?c1|[ct][ft]c1|bc1[ft]l?|[a-z0-9.]+\.(s|d|w|l|ps))[[:space:]]|\$f[0-9]'
        attribute "soft float" 'FP ABI: *Soft float'
        ;;
    float:ARM)
        # VFP and NEON (v...), the old VFP names (fldd, fmrx...), and any access to the
        # coprocessors 10 and 11 that they are.
        forbid "floating-point instructions" \
            '^(v[a-z]|f(ld|st|mrx|mxr|mdrr|mrrd|msr|mrs|cpy|add|sub|mul|div|neg|abs|sqrt|cmp|si|ui|to|cvt|ldm|stm)[a-z0-9]*[[:space:]])|[[:space:]]p1[01],'
        refuse_attribute "soft float" 'Tag_FP_arch|Tag_ABI_VFP_args|Tag_Advanced_SIMD_arch'
        ;;
    i686:"Intel 80386")
        # What came with the Pentium Pro: conditional moves, long nops (0f 1f), and the
        # comparisons that set the flags; and MMX and SSE registers.
        forbid "instructions a Pentium lacks" \
            '^(cmov[a-z]*|fcmov[a-z]*|f(u)?comip?|nop[lw]|sysenter|rdpmc)[[:space:]]|%x?mm[0-9]'
        ;;
    mips32r2:MIPS*)
        # What release 2 added. rdhwr is not among them: musl reads the thread pointer with it,
        # and the kernel emulates it on a release 1 core.
        forbid "MIPS32 release 2 instructions" \
            '^(ext|ins|seb|seh|wsbh|rotrv?|di|ei|ehb|synci|[rw][dr]pgpr|jalr\.hb|jr\.hb|pause)[[:space:]]'
        attribute "MIPS32 release 1" 'ISA: *MIPS32$'
        ;;
    beyond-rv64gc:RISC-V)
        # objdump decodes what the attributes (Tag_RISCV_arch) name: those must be RV64GC's
        # extensions alone (G is IMAFD with Zicsr and Zifencei; M brings Zmmul), and a word it
        # cannot decode as one of their instructions is printed as .2byte or .4byte. The vector
        # and bit manipulation instructions are named too, in case the attributes let them in.
        arch=$(echo "$attributes" | sed -n 's/^ *Tag_RISCV_arch: *"\(.*\)"$/\1/p')
        beyond=$(echo "${arch#rv64}" | tr '_' '\n' | sed 's/[0-9]*p[0-9]*$//' |
            grep -vx -e i -e m -e a -e f -e d -e c -e zicsr -e zifencei -e zmmul || true)
        if [ -z "$arch" ] || [ -n "$beyond" ]; then
            echo "FAIL: readelf -A says the instruction set '$arch'; beyond RV64GC:" \
                "$(echo "$beyond" | tr '\n' ' ')"
            problems=$((problems + 1))
        fi
        forbid "words that are no RV64GC instruction" '^\.(2|4|8)?byte[[:space:]]|^\.insn'
        forbid "vector or bit manipulation instructions" \
            '^(v[a-z0-9.]+|sh[123]add(\.uw)?|add\.uw|slli\.uw|andn|orn|xnor|c(lz|tz|pop)w?|(min|max)u?|sext\.[bh]|zext\.[hw]|ro[lr]i?w?|orc\.b|rev8|clmul[hr]?|b(clr|ext|inv|set)i?|czero\.(eqz|nez))[[:space:]]'
        ;;
    *)
        echo "FAIL: no check for '$lack' on $machine"
        problems=$((problems + 1))
        ;;
    esac
done
[ "$problems" -eq 0 ] || exit 1
echo "none of: $*"
