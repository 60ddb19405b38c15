// fake_ollama: the scripted model server as a program, for benchmarks and
// manual runs.  fake_ollama [--script FILE] [--host 127.0.0.1] [--port 11434]
// Without a script it offers the usual pair of models (qwen3:4b, embeddinggemma).
// The script format is described in fake_ollama.hpp.
#include <CLI/CLI.hpp>

#include <csignal>
#include <iostream>

#include "fake_ollama.hpp"
#include "fendrel/util/fs.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Scripted stand-in for Ollama's HTTP API"};
  std::string script_path, host = "127.0.0.1";
  int port = 11434;
  app.add_option("--script", script_path, "JSON script (models, rules)");
  app.add_option("--host", host, "address to listen on");
  app.add_option("--port", port, "port (0 = any free port)");
  CLI11_PARSE(app, argc, argv);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the server threads inherit the mask

  fendrel::test::FakeOllama server;
  try {
    if (script_path.empty()) {
      for (auto& m : fendrel::test::FakeOllama::standard_models()) server.add_model(m);
    } else {
      server.load_script(fendrel::util::Json::parse(fendrel::util::read_file(script_path)));
    }
    server.start(host, port);
  } catch (const std::exception& e) {
    std::cerr << "fake_ollama: " << e.what() << "\n";
    return 1;
  }
  std::cout << "listening on " << server.base_url() << std::endl;
  int sig = 0;
  sigwait(&signals, &sig);
  server.stop();
  return 0;
}
