/*
 * Finds the program that an installed polkit action names and hands it to the launcher only if it
 * passes the path checks. InstalledInstallRunner reads the policy, takes the path from it and
 * checks that path; ElevatingLauncher passes on the result, or its absence.
 */
#include "install_action.h"

#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>

#include <cstdint>

#include "orvane/platform/regular_file.h"
#include "orvane/platform/trusted_path.h"

namespace orvane::update_helper {
namespace {

constexpr std::uint64_t kMaxActionFileBytes = 64 * 1024;
constexpr const char* kExecPathKey = "org.freedesktop.policykit.exec.path";

std::optional<QString> ExecPathOfAction(const QByteArray& policy) {
  QXmlStreamReader xml(policy);
  bool in_action = false;
  std::optional<QString> exec_path;
  while (!xml.atEnd()) {
    xml.readNext();
    if (xml.isStartElement() && xml.name() == u"action") {
      // One policy file may declare several actions, so annotations count only inside the one with
      // this id.
      in_action = xml.attributes().value("id") == QLatin1String(kInstallActionId);
    } else if (xml.isEndElement() && xml.name() == u"action") {
      in_action = false;
    } else if (in_action && xml.isStartElement() && xml.name() == u"annotate" &&
               xml.attributes().value("key") == QLatin1String(kExecPathKey)) {
      // Reads on to the closing tag of the annotation. If the action repeats the key, the last
      // value wins.
      exec_path = xml.readElementText();
    }
  }
  // A parse error anywhere discards a path already found, so a truncated policy yields nothing.
  return xml.hasError() ? std::nullopt : exec_path;
}

}  // namespace

std::optional<QString> InstalledInstallRunner(const QString& action_file, uid_t also_trusted) {
  const auto policy = platform::read_regular_file(QFile::encodeName(action_file).toStdString(), kMaxActionFileBytes);
  const auto runner = policy ? ExecPathOfAction(QByteArray::fromStdString(*policy)) : std::nullopt;
  if (!runner) {
    return std::nullopt;
  }
  // pkexec runs as root whatever is at that path once the user consents: a runner that anyone
  // but root could replace, or reach through a directory anyone else could change, is not used.
  const QFileInfo info(*runner);
  // A relative path would depend on the working directory, so it is refused before ownership is
  // looked at.
  if (!info.isAbsolute() || !platform::is_trusted_path(QFile::encodeName(*runner).toStdString(), also_trusted) ||
      !info.isExecutable()) {
    return std::nullopt;
  }
  return runner;
}

platform::ElevatingInstallerLauncher ElevatingLauncher(const std::filesystem::path& elevator,
                                                       const QString& action_file, uid_t also_trusted) {
  const auto runner = InstalledInstallRunner(action_file, also_trusted);
  return platform::ElevatingInstallerLauncher(
      elevator, runner ? std::optional<std::filesystem::path>(QFile::encodeName(*runner).toStdString()) : std::nullopt);
}

}  // namespace orvane::update_helper
