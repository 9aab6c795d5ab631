// The pom.xml of the small Maven projects the Java tests build.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::testing {

// A one-module project demo:shapes:1.0 compiled for Java 17; `tail` follows the properties and
// closes the project element.
inline std::string maven_pom(std::string_view tail) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<project xmlns=\"http://maven.apache.org/POM/4.0.0\">\n"
         "  <modelVersion>4.0.0</modelVersion>\n"
         "  <groupId>demo</groupId>\n"
         "  <artifactId>shapes</artifactId>\n"
         "  <version>1.0</version>\n"
         "  <properties>\n"
         "    <maven.compiler.release>17</maven.compiler.release>\n"
         "    <project.build.sourceEncoding>UTF-8</project.build.sourceEncoding>\n"
         "  </properties>\n" +
         std::string(tail);
}

}  // namespace tavrin::testing
