#pragma once
// Installs the steps that the document road calls through its hook table
// (pipeline::hooks()) from the modules that own them. The program calls it
// once at start; tests that want the whole road call it too. Each module
// offers `einhaengen(pipeline::Hooks&)`, so the road itself never depends on
// the modules above it.
namespace fendrel::verdrahtung {

void einrichten();

}  // namespace fendrel::verdrahtung
