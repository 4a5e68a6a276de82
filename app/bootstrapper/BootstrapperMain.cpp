// KavoUpdateBootstrapper: swaps in a new KavoUpdater once the old one has ended, then starts the
// application again. Its only outputs are its exit code and its log.

#include "UpdateBootstrapper.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>

#include <csignal>

using namespace kavo::bootstrapper;

int main(int argc, char* argv[]) {
    // Started detached, it outlives whoever reads its standard output: a closed reader must not
    // end it halfway through a replacement. The log file is its record.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("KavoUpdateBootstrapper"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("KavoStudio updater bootstrapper"));
    parser.addHelpOption();
    const QCommandLineOption waitPid(QStringLiteral("wait-pid"), QStringLiteral("Process id to wait for."), QStringLiteral("pid"));
    const QCommandLineOption source(QStringLiteral("source"), QStringLiteral("Replacement updater executable."), QStringLiteral("path"));
    const QCommandLineOption target(QStringLiteral("target"), QStringLiteral("Installed updater executable."), QStringLiteral("path"));
    const QCommandLineOption restart(QStringLiteral("restart-app"), QStringLiteral("Application executable to restart."),
                                     QStringLiteral("path"));
    const QCommandLineOption workingDir(QStringLiteral("working-dir"), QStringLiteral("Restart working directory."),
                                        QStringLiteral("path"));
    const QCommandLineOption log(QStringLiteral("log"), QStringLiteral("Bootstrapper log path."), QStringLiteral("path"));
    parser.addOptions({waitPid, source, target, restart, workingDir, log});
    parser.process(app);

    BootstrapperOptions options;
    bool ok = false;
    options.waitPid = parser.value(waitPid).toLongLong(&ok);
    if (!ok) options.waitPid = 0;
    options.source = QDir::fromNativeSeparators(parser.value(source));
    options.target = QDir::fromNativeSeparators(parser.value(target));
    options.restartApp = QDir::fromNativeSeparators(parser.value(restart));
    options.workingDir = QDir::fromNativeSeparators(parser.value(workingDir));
    options.log = parser.value(log);
    return runBootstrapper(options);
}
