// orbelle-signin: signs in to the live-streaming service the way the login
// screen does and prints what the service answered.
//
//   orbelle-signin USER  < password
//
// The password is read from standard input (one line; typed without echo on
// a terminal), never from the command line, where other users could see it.
// USER may name the service host after "@" ("name@127.0.0.1:8080"), exactly
// as in the login screen. On success prints one JSON object with the six
// sign-in results and each channel's publish address; on failure prints the
// service's or the connection's reason on standard error (control characters
// replaced) and exits 1.

#include <getopt.h>
#include <termios.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <cstdio>
#include <iostream>
#include <string>

#include "account/QAuthentication.h"
#include "account/ServiceEndpoints.h"
#include "platform/PrintableText.h"

namespace {

// One line of standard input without its line break; leading and trailing
// spaces are part of the password.
bool readPassword(std::string* password) {
  const bool terminal = isatty(STDIN_FILENO);
  termios saved{};
  if (terminal) {
    std::fputs("Password: ", stderr);
    std::fflush(stderr);
    tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  const bool got = static_cast<bool>(std::getline(std::cin, *password));
  if (terminal) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputc('\n', stderr);
  }
  if (!password->empty() && password->back() == '\r') password->pop_back();
  return got || !password->empty();
}

QJsonArray array(const QStringList& list) { return QJsonArray::fromStringList(list); }

#ifndef ORBELLE_VERSION
#error "ORBELLE_VERSION must give the program's version"
#endif

void usage(std::ostream& out) {
  out << "usage: orbelle-signin USER < password\n"
         "       orbelle-signin --help | --version\n"
         "  USER is the account name, or name@host[:port] to sign in at another host\n";
}

}  // namespace

int main(int argc, char** argv) {
  static const option kOptions[] = {
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  for (int c; (c = getopt_long(argc, argv, "hV", kOptions, nullptr)) != -1;) {
    switch (c) {
      case 'h': usage(std::cout); return 0;
      case 'V': std::cout << "orbelle-signin " ORBELLE_VERSION "\n"; return 0;
      default:  // getopt_long has said what was wrong
        usage(std::cerr);
        return 2;
    }
  }
  if (argc - optind != 1) {
    usage(std::cerr);
    return 2;
  }
  const char* user = argv[optind];
  std::string password;
  if (!readPassword(&password)) {
    std::cerr << "orbelle-signin: no password on standard input\n";
    return 2;
  }

  orbelle::QAuthentication authentication;
  if (!authentication.authenticate(QString::fromLocal8Bit(user),
                                   QString::fromStdString(password))) {
    // The reason may quote the service or the network library: printed as
    // printable text, so that it cannot drive the user's terminal.
    std::cerr << orbelle::printableText(authentication.error_message().toStdString()) << "\n";
    return 1;
  }

  const bool wowza = authentication.server_type() == u"wowza";
  QJsonArray publish;
  for (qsizetype i = 0; i < authentication.channels().size(); ++i) {
    const QString instance = wowza ? authentication.instances().at(i) : QString();
    publish.append(orbelle::rtmpAdress(authentication.host(), authentication.server_type(),
                                       instance, authentication.streams().at(i)));
  }
  const QJsonObject result{
      {"channels", array(authentication.channels())},
      {"host", authentication.host()},
      {"streams", array(authentication.streams())},
      {"instances", array(authentication.instances())},
      {"chats", array(authentication.chats())},
      {"server_type", authentication.server_type()},
      {"publish", publish},
  };
  std::cout << QJsonDocument(result).toJson(QJsonDocument::Indented).toStdString();
  return 0;
}
