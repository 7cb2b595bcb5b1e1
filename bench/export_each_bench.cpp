// export_each_bench [--batch] IDS_FILE OUTPUT_DIR: exports each conversation whose id is a line of
// IDS_FILE into OUTPUT_DIR, in one process. With --batch, as the window does for a selection of
// several: one export_conversations call for them all. Without, one export_conversation call per
// conversation through the export queue, each waiting for the one before (a single
// conversation's own export, the baseline). HOME names the Messages home. Prints the count of
// ZIPs made; exits 1 when an export fails.
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/application.hpp"

namespace {

using parlivo::commands::CommandOutcome;
using parlivo::commands::Json;

CommandOutcome call(parlivo::Application& application, std::string_view command, Json args) {
  std::promise<CommandOutcome> settled;
  auto outcome = settled.get_future();
  application.dispatcher().dispatch(command, std::move(args), [&settled](CommandOutcome answer) {
    settled.set_value(std::move(answer));
  });
  return outcome.get();
}

Json shared_arguments(const char* output_directory, const std::string& export_id) {
  return {{"selfName", "Moi"}, {"outputDirectory", output_directory}, {"exportId", export_id}};
}

}  // namespace

int main(int argc, char** argv) {
  const bool batch = argc == 4 && std::string_view(argv[1]) == "--batch";
  if (argc != 3 && !batch) {
    std::cerr << "usage: export_each_bench [--batch] IDS_FILE OUTPUT_DIR\n";
    return 2;
  }
  const char* ids_file = argv[argc - 2];
  const char* output_directory = argv[argc - 1];
  std::ifstream lines(ids_file);
  if (!lines) {
    std::cerr << "export_each_bench: cannot read " << ids_file << "\n";
    return 2;
  }
  std::vector<std::string> ids;
  for (std::string id; std::getline(lines, id);) {
    if (!id.empty()) ids.push_back(id);
  }
  parlivo::Application application;
  if (batch) {
    Json conversations = Json::array();
    for (const auto& id : ids) {
      conversations.push_back({{"conversationId", id}, {"conversationName", "Banc d’essai " + id}});
    }
    Json args = shared_arguments(output_directory, "bench-batch");
    args["conversations"] = std::move(conversations);
    const CommandOutcome answer = call(application, "export_conversations", std::move(args));
    if (!answer || !answer->at("failed").empty()) {
      std::cerr << "export_each_bench: " << (answer ? *answer : answer.error()).dump() << "\n";
      return 1;
    }
    std::cout << answer->at("archives").size() << " ZIP\n";
    return 0;
  }
  long made = 0;
  for (const auto& id : ids) {
    Json args = shared_arguments(output_directory, "bench-" + id);
    args["conversationId"] = id;
    args["conversationName"] = "Banc d’essai " + id;
    const CommandOutcome answer = call(application, "export_conversation", std::move(args));
    if (!answer) {
      std::cerr << "export_each_bench: " << id << ": " << answer.error().dump() << "\n";
      return 1;
    }
    ++made;
  }
  std::cout << made << " ZIP\n";
  return 0;
}
