#pragma once
// A loopback port that the system hands out for port 0, released again at
// once: free now, though another process may take it before the test does.
namespace fendrel::test {

int freier_port();

}  // namespace fendrel::test
