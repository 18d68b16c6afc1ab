// The library as an application sees it: loaded with dlopen, every export looked up by name.
#pragma once

#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

// Forks a child that calls nothing of the library and exits with `code` through std::exit, so
// that the library's unload runs in it. Waits for it: empty when it exited with that code, else
// what ended it. A child still running after 15 s ends by SIGALRM.
std::string ForkedChildExit(int code);

struct ApiClient {
  void* handle = nullptr;
  int32_t (*CreateMultiSource)() = nullptr;
  int32_t (*OpenConnection)(int32_t, char*, int32_t) = nullptr;
  int32_t (*OpenConnectionEx)(int32_t, char*, int32_t, int32_t) = nullptr;
  void (*CloseConnection)(int32_t) = nullptr;
  int32_t (*GetReport)(int32_t, char*) = nullptr;
  int32_t (*GetReportEx)(int32_t, char*, int64_t*) = nullptr;
  int32_t (*GetReportStruct)(int32_t, void*) = nullptr;
  int32_t (*GetToolsData)(int32_t, char*) = nullptr;
  int32_t (*SetSend7016)(int32_t, int32_t) = nullptr;
  const char* (*GetDLLVersion)() = nullptr;

  explicit ApiClient(const std::string& path) {
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    Bind(CreateMultiSource, "CreateMultiSource");
    Bind(OpenConnection, "Multi_OpenConnection");
    Bind(OpenConnectionEx, "Multi_OpenConnectionEx");
    Bind(CloseConnection, "Multi_CloseConnection");
    Bind(GetReport, "Multi_GetReport");
    Bind(GetReportEx, "Multi_GetReportEx");
    Bind(GetReportStruct, "Multi_GetReportStruct");
    Bind(GetToolsData, "Multi_GetToolsData");
    Bind(SetSend7016, "Multi_SetSend7016");
    Bind(GetDLLVersion, "Multi_GetDLLVersion");
  }
  ~ApiClient() {
    if (handle) dlclose(handle);
  }
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // Any other export, looked up when a test needs it.
  template <class F>
  F Get(const char* name) {
    F f = nullptr;
    Bind(f, name);
    return f;
  }

  template <class F>
  void Bind(F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(handle, name));
    if (!f) throw std::runtime_error(std::string("missing export ") + name);
  }

  // Opens with a connection string; returns the result and leaves the error text in `text`.
  int32_t Open(int32_t id, const std::string& connection, std::string& text, bool blocking = false) {
    char buffer[1024] = {};
    connection.copy(buffer, sizeof buffer - 1);
    const int32_t r = OpenConnection(id, buffer, blocking ? 1 : 0);
    text = buffer;
    return r;
  }

  // Tools data (as the export's hexadecimal text) until they hold `hex`, within 10 s; what came.
  std::string ToolsDataUntil(int32_t id, const std::string& hex) {
    std::string data;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (data.find(hex) == std::string::npos && std::chrono::steady_clock::now() < end) {
      char buffer[1024] = {};
      const int32_t r = GetToolsData(id, buffer);
      if (r != 1) return data + " (result " + std::to_string(r) + ": " + buffer + ")";
      data += buffer;
    }
    return data;
  }
  // Bytes as the exports write them in hexadecimal.
  static std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : bytes) {
      s.push_back(digits[c >> 4]);
      s.push_back(digits[c & 15]);
    }
    return s;
  }
};
