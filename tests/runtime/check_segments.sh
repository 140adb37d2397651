#!/bin/sh
# What the binary's pages may do, read from its program headers: no segment is both writable and
# executable, the stack included. With separate code pages (QUILLGATE_SEPARATE_CODE, "apart"),
# also: the executable segments hold code alone. No page that they map, at the alignment the
# binary was linked for, holds the ELF header, the program headers or a section that is not code
# (read-only data, unwinding tables, relocations), so that none of it is executable.
# Usage: check_segments.sh BINARY apart|shared [READELF]
set -eu
binary=$1 layout=$2 readelf=${3:-readelf}
case $layout in apart | shared) ;; *) echo "usage: $0 BINARY apart|shared [READELF]" >&2; exit 2 ;; esac

# Each line: the kind and its fields, numbers in decimal.
#   header PHOFF PHSIZE                     the program headers' place in the file
#   segment TYPE OFFSET VADDR FILESZ MEMSZ FLAGS ALIGN
#   section NAME ADDR SIZE FLAGS TYPE       an allocated section (it takes memory at run time)
{
    "$readelf" -hW "$binary" | sed -n 's/^ *Start of program headers: *\([0-9]*\).*/phoff \1/p
        s/^ *Size of program headers: *\([0-9]*\).*/phentsize \1/p
        s/^ *Number of program headers: *\([0-9]*\).*/phnum \1/p'
    "$readelf" -lW "$binary" | sed -n 's/^ *\([A-Z_][A-Z_0-9]*\) *\(0x[0-9a-f]*\) /segment \1 \2 /p'
    "$readelf" -SW "$binary" | sed -n 's/^ *\[ *[0-9]*\] /section /p'
} | awk -v layout="$layout" -v binary="$binary" '
function number(text,    value, i, digit) {
    if (text !~ /^0x/) {
        text = "0x" text
    }
    value = 0
    for (i = 3; i <= length(text); i++) {
        digit = index("0123456789abcdef", substr(text, i, 1)) - 1
        value = value * 16 + digit
    }
    return value
}
function fail(message) {
    print "FAIL: " message
    failed++
}
$1 == "phoff" { phoff = $2 }
$1 == "phentsize" { phentsize = $2 }
$1 == "phnum" { phnum = $2 }
# "segment LOAD 0x001000 0x00401000 0x00401000 0x0d94c 0x0d94c R E 0x1000": the flags are
# what lies between the sizes and the alignment, R, W and E with blanks between.
$1 == "segment" {
    flags = ""
    for (i = 8; i < NF; i++) {
        flags = flags $i
    }
    count++
    type[count] = $2
    offset[count] = number($3)
    vaddr[count] = number($4)
    filesz[count] = number($6)
    memsz[count] = number($7)
    perms[count] = flags
    align[count] = number($NF)
    if (flags ~ /W/ && flags ~ /E/) {
        fail($2 " segment at " $3 " is writable and executable (" flags ")")
    }
    if ($2 == "LOAD" && flags ~ /E/) {
        executable++
    }
}
# "section .rodata PROGBITS 0040f000 00f000 0014b0 00 A 0 0 16": the flags (W, A, X...) come
# after the entry size and may be missing, so they are read from the end; the NULL section has
# no name. A section takes memory at run time when its flags hold A; thread-local storage that
# takes no room in the file (.tbss) overlaps other sections by design, and is left out.
$1 == "section" && NF >= 11 && $(NF - 3) ~ /A/ && !($3 == "NOBITS" && $(NF - 3) ~ /T/) {
    sections++
    name[sections] = $2
    saddr[sections] = number($4)
    ssize[sections] = number($6)
    sflags[sections] = $(NF - 3)
}
END {
    if (executable == 0) {
        fail(binary ": no executable LOAD segment was read")
    }
    if (layout == "apart") {
        if (sections == 0) {
            fail(binary ": no allocated section was read")
        }
        headers_end = phoff + phentsize * phnum
        for (s = 1; s <= count; s++) {
            if (type[s] != "LOAD" || perms[s] !~ /E/) {
                continue
            }
            # What the kernel maps for the segment: whole pages of the alignment it was linked for.
            page = align[s] > 0 ? align[s] : 1
            before = failed
            file_start = offset[s] - offset[s] % page
            file_end = offset[s] + filesz[s]
            if (file_start < headers_end) {
                fail(sprintf("the executable segment at offset 0x%x maps bytes 0x%x to 0x%x of the file, which hold the ELF header or the program headers (up to 0x%x)", offset[s], file_start, file_end, headers_end))
            }
            start = vaddr[s] - vaddr[s] % page
            end = vaddr[s] + memsz[s]
            end = end + (end % page ? page - end % page : 0)
            for (c = 1; c <= sections; c++) {
                if (saddr[c] < end && saddr[c] + ssize[c] > start && ssize[c] > 0 && sflags[c] !~ /X/) {
                    fail(sprintf("%s (0x%x, %d bytes, flags %s) lies on the pages 0x%x to 0x%x of the executable segment", name[c], saddr[c], ssize[c], sflags[c], start, end))
                }
            }
            if (failed == before) {
                printf "ok: executable segment at 0x%x, pages 0x%x to 0x%x: code alone\n", vaddr[s], start, end
            }
        }
    }
    if (!failed) {
        printf "ok: %s: %d segments, none both writable and executable; %d executable; code %s\n", binary, count, executable, layout == "apart" ? "on pages of its own" : "may share pages with read-only data"
    }
    exit failed > 0
}'
