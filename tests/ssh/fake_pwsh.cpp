// Stands in for PowerShell where the system has none that runs commands (Wine ships a
// stub that prints nothing). Placed as "<ProgramFiles>\PowerShell\7\pwsh.exe", it is
// what the server's PowerShell detection picks. "-Command TEXT" runs TEXT with the
// command interpreter and exits with its exit code. Started as an interactive shell, it
// first prints a line naming its arguments, then runs each line it reads with the
// command interpreter, until "exit N" (its exit code) or the end of its input (0).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::wcscmp(argv[i], L"-Command") == 0) return _wsystem(argv[i + 1]);
  }
  std::wstring args;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) args += L" ";
    args += std::wcslen(argv[i]) > 40 ? L"<encoded>" : argv[i];
  }
  std::printf("fake-pwsh %ls\r\n", args.c_str());
  std::fflush(stdout);
  char line[4096];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    line[std::strcspn(line, "\r\n")] = '\0';
    if (std::strncmp(line, "exit ", 5) == 0) return std::atoi(line + 5);
    if (line[0] != '\0') std::system(line);
    std::fflush(stdout);
  }
  return 0;
}
