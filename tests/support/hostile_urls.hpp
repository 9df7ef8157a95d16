#pragma once
// Base URLs that the loopback policy must refuse, each with the message it
// is refused with (shared by the policy's unit test and the end-to-end runs).
#include <string>
#include <utility>
#include <vector>

namespace tvl::test {

inline std::vector<std::pair<std::string, std::string>> hostile_base_urls() {
  const std::string kEmpty = "请填写本地服务地址。";
  const std::string kControl = "本地服务地址包含无效控制字符。";
  const std::string kFormat = "本地服务地址格式无效。";
  const std::string kScheme = "本地服务仅支持 HTTP 或 HTTPS。";
  const std::string kCredentials = "本地服务地址不能包含账号、密码、查询参数或片段。";
  const std::string kPort = "本地服务地址必须包含明确端口。";
  const std::string kLoopback = "为保护本机数据，当前版本只允许连接回环地址。";
  return {
      {"http://192.168.1.5:8000", kLoopback},
      {"http://0.0.0.0:8000", kLoopback},
      {"http://0:8000", kLoopback},
      {"http://127.1:8000", kLoopback},
      {"http://api.localhost:8000", kLoopback},
      {"http://localhost.localdomain:8000", kLoopback},
      {"http://2130706433:8000", kLoopback},
      {"http://0x7f000001:8000", kLoopback},
      {"http://0x7f.0.0.1:8000", kLoopback},
      {"http://0177.0.0.1:8000", kLoopback},
      {"http://127.0.0.01:8000", kLoopback},
      {"http://127.000.000.001:8000", kLoopback},
      {"http://127.0.0.1.evil.example:8000", kLoopback},
      {"http://evil.example:8000", kLoopback},
      {"http://%6c%6fcalhost:8000", kLoopback},
      {"http://loc%61lhost:8000", kLoopback},
      {"http://127.0.0.1%2e:8000", kLoopback},
      {"http://localhost%00:8000", kLoopback},
      {"http://\xef\xbd\x8c\xef\xbd\x8f\xef\xbd\x83\xef\xbd\x81\xef\xbd\x8c\xef\xbd\x88\xef\xbd\x8f\xef\xbd\x93\xef\xbd\x94:8000",
       kLoopback},  // full-width letters
      {"http://127.0.0.1 :8000", kLoopback},
      {"http://[::]:8000", kLoopback},
      {"http://[::2]:8000", kLoopback},
      {"http://[::127.0.0.1]:8000", kLoopback},
      {"http://[::ffff:192.168.1.5]:8000", kLoopback},
      {"http://localhost@evil.example:8000", kCredentials},
      {"http://user:pass@127.0.0.1:8000", kCredentials},
      {"http://:secret@127.0.0.1:8000", kCredentials},
      {"http://127.0.0.1:8000@evil.example:80", kCredentials},
      {"http://127.0.0.1\\@evil.example:8000", kCredentials},
      {"http://evil.example#@127.0.0.1:8000", kCredentials},
      {"http://evil.example?@127.0.0.1:8000", kCredentials},
      {"http://127.0.0.1:8000/?a=1", kCredentials},
      {"http://127.0.0.1:8000/#frag", kCredentials},
      {"http://[fe80::1%25eth0]:8000", kFormat},
      {"http://[::1%25lo]:8000", kFormat},
      {"http://[::1:8080", kFormat},
      {"http://::1]:8000", kFormat},
      {"http://[localhost]:8000", kFormat},
      {"http://[::1]x:8000", kFormat},
      {"http://localhost:80a", kFormat},
      {"http://localhost:65536", kFormat},
      {"http://localhost:000065536", kFormat},
      {"http://localhost:99999999999999999999", kFormat},
      {"http://localhost:-1", kFormat},
      {"http://localhost:+80", kFormat},
      {"http://localhost:0x50", kFormat},
      {"http://localhost:8080:9090", kFormat},
      {"http://localhost:\xef\xbc\x98\xef\xbc\x90", kFormat},  // full-width digits
      {"ftp://localhost:99999", kFormat},                      // the port is judged before the scheme
      {"ftp://localhost:21", kScheme},
      {"localhost:8080", kScheme},
      {"127.0.0.1:8080", kScheme},
      {"//localhost:8080", kScheme},
      {"file:///etc/passwd", kScheme},
      {"gopher://127.0.0.1:70", kScheme},
      {"http://localhost", kPort},
      {"http://localhost:/x", kPort},
      {"http://:8000", kPort},
      {"http://[::1]", kPort},
      {"http://127.0.0.1:8000/a\tb", kControl},
      {"http://127.0.0.1:8000/a\nHost: evil", kControl},
      {"http://127.0.0.1:8000/a\rb", kControl},
      {std::string("http://127.0.0.1:8000/a\0b", 26), kControl},
      {"http://127.0.0.1:8000/a\x7f", kControl},
      {"   ", kEmpty},
  };
}

}  // namespace tvl::test
