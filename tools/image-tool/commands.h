// The tool's commands, each given the words behind its name.
#pragma once

namespace q9image {

int build_command(int argc, char **argv);
int list_command(int argc, char **argv);
int extract_command(int argc, char **argv);

}  // namespace q9image
