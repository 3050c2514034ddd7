#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The socket calls behind TcpStream and TcpListener; each platform has its own. A socket is an
// int as in the public header; every one is non-blocking and not inherited by programs this
// process starts. Reasons are the system's texts.
namespace Quorix::SocketCalls {

// One address the resolver gave: its family and the system's socket address.
struct Address {
    int family = 0;
    std::size_t length = 0;
    // Room and alignment for any socket address of the system's (sockaddr_storage).
    alignas(8) unsigned char bytes[128] = {};
};

enum class Ready { Read, Write };
enum class Connect { Done, Pending, Failed };

constexpr int noSocket = -1;
// What send and receive give when the call would have to wait, or failed.
constexpr long long wouldBlock = -1;
constexpr long long failed = -2;

// Sets the platform's sockets up once; false with the reason when they cannot be used.
bool start(std::string& reason);
// The text of the last failed socket call.
std::string lastError();

// Numeric port. passive: addresses to listen on, numeric host only, and an empty host for every
// local address (the IPv6 one first, then the IPv4 one).
bool resolve(const std::string& host, int port, bool passive, std::vector<Address>& found,
             std::string& reason);

// A stream socket of the address's family, or noSocket.
int open(const Address& address);
void close(int socket);

Connect startConnect(int socket, const Address& address);
// After a pending connect became writable: empty when it is connected, else the reason.
std::string connectFailure(int socket);

// The sockets of the list that can be read within the time: 0 and an emptied list when none
// (also when a signal cut the wait short), -1 failed.
int pollReadable(std::vector<int>& sockets, int milliseconds);

// Whether the socket got ready within the time: 1 ready, 0 not (also when a signal cut the wait
// short), -1 failed.
int poll(int socket, Ready ready, int milliseconds);

// Bytes moved (0 from receive: the peer has closed), wouldBlock or failed. A signal that cuts a
// call short is no failure, and sending never raises one.
long long send(int socket, const char* data, std::size_t size);
long long receive(int socket, char* buffer, std::size_t size);

// Binds the socket to the address and listens; dualStack lets IPv4 clients in on an IPv6 socket.
// The port it listens on goes to port.
bool listen(int socket, const Address& address, bool dualStack, int& port, std::string& reason);
// A connection waiting on the listener, or noSocket; its peer's address goes to peer.
int accept(int listener, Address& peer);

// The numeric host and port of the address; false when they cannot be had.
bool numericName(const Address& address, std::string& host, std::string& port);

} // namespace Quorix::SocketCalls
