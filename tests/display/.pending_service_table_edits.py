import pathlib, shutil, re
wt = pathlib.Path("/work/wt-backdisplay")
held = pathlib.Path("/tmp/bd/held")
shutil.copytree(held / "back_display", wt / "applications/services/back_display")
for f in ["back_frames_test.cpp", "back_pattern.h", "back_pattern_table.cpp", "back_service_test.cpp"]:
    shutil.copy(held / f, wt / "tests/display" / f)
cm = wt / "tests/display/CMakeLists.txt"
cm.write_text(cm.read_text() + (held / "display_cmake_add.txt").read_text())

# service table
p = wt / "lib/firmware_applications_u5/applications_table.cpp"
s = p.read_text()
s = s.replace("#include <storage/storage_service.h>\n", "#include <back_display/back_display.h>\n#include <storage/storage_service.h>\n", 1)
lines = s.split("\n")
out = []
inserted = False
for i, line in enumerate(lines):
    out.append(line)
    if not inserted and ('"power"' in line or ('"storage"' in line and not any('"power"' in l for l in lines))) and "VantrelInternalApplicationFlag" in line:
        out.append('    {back_display_srv, "BackDisplaySrv", "back_display", 4096, VantrelInternalApplicationFlagDefault},')
        inserted = True
assert inserted
p.write_text("\n".join(out))
p = wt / "lib/firmware_applications_u5/CMakeLists.txt"
s = p.read_text()
s = s.replace("PRIVATE storage)", "PRIVATE storage back_display)", 1) if "PRIVATE storage)" in s else s
p.write_text(s)

# machine: a board without the back panel
p = wt / "targets/host/sim/machine.h"
s = p.read_text()
s = s.replace("""    vantrel_devices::Ssd1320* back_panel = nullptr;
""", """    vantrel_devices::Ssd1320* back_panel = nullptr;
    bool no_back_panel = false;  // not fitted: nothing answers on SPI1, no FR pulses
""", 1)
p.write_text(s)
p = wt / "targets/host/sim/machine.cpp"
s = p.read_text()
s = s.replace("""    back_panel->attach();
    if (options.panel_view) options.panel_view->add(back_panel);
""", """    if (!options.no_back_panel) {
        back_panel->attach();
        if (options.panel_view) options.panel_view->add(back_panel);
    }
""", 1)
p.write_text(s)
p = wt / "targets/host/sim/sim_main.cpp"
s = p.read_text()
s = s.replace("""        "  --frames DIR        write a PNG""", """        "  --no-back-panel     the back OLED panel is not fitted (no frame-sync pulses)\\n"
        "  --frames DIR        write a PNG""", 1)
s = s.replace("""        } else if (arg == "--frames") {""", """        } else if (arg == "--no-back-panel") {
            options.no_back_panel = true;
        } else if (arg == "--frames") {""", 1)
p.write_text(s)
p = wt / "tests/sim/sim_cli_test.cpp"
s = p.read_text()
s = s.replace("""    // Nothing the firmware waits for will ever come, and the line never shows.
    SimRun r = sim("--state " + state() + " --stop-on-line 'this text never appears'");""", """    // Nothing the firmware waits for will ever come, and the line never shows.
    // (The back panel's frame-sync pulses would wake its service for ever.)
    SimRun r = sim("--state " + state() + " --no-back-panel --stop-on-line 'this text never appears'");""", 1)
p.write_text(s)
print("ok")
