#!/usr/bin/python3
"""Writes the small seed corpus of the fuzz targets (run once; the output is committed)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def ltspice(enc="le", bom=b"", nl="\n", flags="real forward", plot="Transient Analysis", layout="float",
            values="Binary:"):
    names = [("time", "time"), ("V(out)", "voltage"), ("I(R1)", "device_current")]
    if layout == "complex":
        names[0] = ("frequency", "frequency")
    lines = ["Title: * seed", "Date: Tue Dec 15 10:00:00 2026", f"Plotname: {plot}", f"Flags: {flags}",
             f"No. Variables: {len(names)}", "No. Points: 2", "Offset:   0.0000000000000000e+000",
             "Command: Linear Technology Corporation LTspice", "Variables:"]
    lines += [f"\t{i}\t{n}\t{t}" for i, (n, t) in enumerate(names)]
    lines.append(values)
    text = nl.join(lines) + nl
    codec = {"le": "utf-16-le", "be": "utf-16-be", "u8": "utf-8"}[enc]
    out = bom + text.encode(codec)
    for p in range(2):
        if layout == "float":
            out += struct.pack("<dff", -p * 1e-3, 1.5 * p, -0.25)
        elif layout == "double":
            out += struct.pack("<ddd", p * 1e-3, 1.5 * p, -0.25)
        else:
            out += struct.pack("<dddddd", 10.0 ** (p + 1), 0.0, 3.0, 4.0, 0.0, -1.0)
    return out


def ngspice(binary=True, complex_=False, plot="Transient Analysis", nl="\n", second=False):
    names = [("time", "time"), ("v(out)", "voltage"), ("i(v1)", "current")]
    lines = ["Title: * seed", "Date: Tue Dec 15 10:00:00  2026", f"Plotname: {plot}",
             f"Flags: {'complex' if complex_ else 'real'}", f"No. Variables: {len(names)}", "No. Points: 2",
             "Variables:"]
    lines += [f"\t{i}\t{n}\t{t}" for i, (n, t) in enumerate(names)]
    lines.append("Binary:" if binary else "Values:")
    out = (nl.join(lines) + nl).encode()
    for p in range(2):
        vals = [p * 1e-3, 1.5 * p, -0.25]
        if binary:
            for v in vals:
                out += struct.pack("<dd", v, 0.5) if complex_ else struct.pack("<d", v)
        else:
            for i, v in enumerate(vals):
                text = f"{v:.15e},{0.5:.15e}" if complex_ else f"{v:.15e}"
                out += ((f" {p}\t" if i == 0 else "\t") + text + nl).encode()
            out += nl.encode()
    if second:
        out += ngspice(binary, complex_, "AC Analysis", nl)
    return out


SEEDS = {
    "ltspice_raw": {
        "utf16le_float": ltspice(),
        "utf16le_bom_crlf_double": ltspice(bom=b"\xff\xfe", nl="\r\n", flags="real double forward", layout="double"),
        "utf8_bom_double": ltspice(enc="u8", bom=b"\xef\xbb\xbf", flags="double", layout="double"),
        "utf16le_complex": ltspice(flags="complex forward log", plot="AC Analysis", layout="complex"),
        "utf16be_bom": ltspice(enc="be", bom=b"\xfe\xff"),
        "text_values": ltspice(values="Values:"),
    },
    "ngspice_raw": {
        "binary_real": ngspice(),
        "ascii_real": ngspice(binary=False),
        "binary_complex": ngspice(complex_=True, plot="AC Analysis"),
        "ascii_complex_crlf": ngspice(binary=False, complex_=True, plot="AC Analysis", nl="\r\n"),
        "ascii_two_plots": ngspice(binary=False, second=True),
    },
}

for target, seeds in SEEDS.items():
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
