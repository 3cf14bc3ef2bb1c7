// The baseline of the start-up benchmark: a Qt console program that makes
// its application object and exits at once.
#include <QCoreApplication>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    return 1;
}
