#!/usr/bin/env bash
# Packs the Windows programs of the cross-build (scripts/build-windows.sh)
# into a Windows Installer package made on Debian with wixl (msitools):
#
#   scripts/package-windows.sh [OUTPUT.msi]      # default build/windows/zendry.msi
#
# The package installs for the current user alone, without administrator
# rights: zendrycli.exe, travix.exe and the tray program zendry.exe go to
# %LOCALAPPDATA%\Programs\Zendry, which is added to the user's PATH (so the
# console programs run from any prompt); zendry.exe gets a Start-menu
# shortcut and, unless AUTOSTART=0 is given to msiexec, a start at log-on
# (the user's Run key). Removing the package removes all of that and leaves
# the user's own %USERPROFILE%\.zendry (settings, log, state) alone.
#
# It builds the programs it packs in the build folder ($ZENDRY_WIN_BUILD,
# default build/windows; configure it once with scripts/build-windows.sh),
# and reads the version from that build's CMake project version. The zip of
# build-windows.sh is left as it is.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${ZENDRY_WIN_BUILD:-build/windows}
out=${1:-$build/zendry.msi}

die() { echo "package-windows: $*" >&2; exit 1; }

[ -f "$build/CMakeCache.txt" ] || die "$build is not configured: run scripts/build-windows.sh first"
if ! command -v wixl >/dev/null || ! command -v msibuild >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "package-windows: installing wixl and msitools"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends wixl msitools
fi

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "no project version in $build/CMakeCache.txt (got '$version')"

# The file a build target makes (ninja knows it from the target's name).
target_file() {
  ninja -C "$build" -t query "$1" 2>/dev/null | sed -n 's/^    \(.*\.exe\)$/\1/p' | head -n1
}
[ -n "$(target_file zendry)" ] || die "the build has no tray program (target zendry)"
targets=(zendrycli travix zendry)
cmake --build "$build" --target "${targets[@]}" >/dev/null
declare -A exe
for t in "${targets[@]}"; do
  exe[$t]=$(realpath -m "$build/$(target_file "$t")")
  [ -f "${exe[$t]}" ] || die "the target $t made no program (${exe[$t]})"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zendry-msi.XXXXXX")
trap 'rm -rf "$work"' EXIT
# wixl reads the files it packs by paths relative to the folder it runs in.
mkdir "$work/files"
for p in "${!exe[@]}"; do
  ln -s "${exe[$p]}" "$work/files/$p.exe"
done
ln -s "$PWD/img/app.ico" "$work/files/app.ico"
out=$(realpath -m "$out")

# Fixed identities: the upgrade code ties every version together (a newer
# package replaces an older one), and each component keeps its GUID across
# versions, as Windows Installer requires of a component that keeps its
# contents.
upgrade_code=06818045-5D1E-496E-BC99-DCA46770143B
# Per-user components keep a value under the user's key as their key path:
# files in the user's profile cannot be one for Windows Installer.
keypath() {
  printf '<RegistryValue Root="HKCU" Key="Software\\Zendry\\Installer" Name="%s" Type="integer" Value="1" KeyPath="yes"/>' "$1"
}

tray_components="" tray_refs=""
if [ -n "${exe[zendry]:-}" ]; then
  tray_components=$(cat <<EOF
          <Component Id="TrayProgram" Guid="DE40BED1-47F5-45D2-ADAD-4BDD1DAE8850">
            $(keypath TrayProgram)
            <File Id="zendry.exe" Name="zendry.exe" Source="files/zendry.exe"/>
          </Component>
          <Component Id="LogOnStart" Guid="F0692B60-6696-4180-AE1F-90700956DD9E">
            <RegistryValue Root="HKCU" Key="Software\\Microsoft\\Windows\\CurrentVersion\\Run"
                           Name="Zendry" Type="string" Value="&quot;[INSTALLDIR]zendry.exe&quot;" KeyPath="yes"/>
          </Component>
EOF
)
  tray_refs='<ComponentRef Id="TrayProgram"/><ComponentRef Id="LogOnStart"/><ComponentRef Id="StartMenuShortcut"/>'
  shortcut=$(cat <<EOF
      <Directory Id="ProgramMenuFolder">
        <Component Id="StartMenuShortcut" Guid="78789670-5FB4-4807-A114-16BF7334E223">
          $(keypath StartMenuShortcut)
          <Shortcut Id="ZendryShortcut" Name="Zendry" Description="Folder synchronisation in the tray"
                    Target="[INSTALLDIR]zendry.exe" WorkingDirectory="INSTALLDIR" Icon="zendry.ico"/>
        </Component>
      </Directory>
EOF
)
else
  shortcut=""
fi

cat >"$work/zendry.wxs" <<EOF
<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Zendry" Language="1033" Version="$version"
           Manufacturer="Zendry developers" UpgradeCode="$upgrade_code">
    <Package InstallerVersion="500" Compressed="yes" InstallScope="perUser"
             Description="Zendry $version: one-way folder synchronisation"/>
    <Media Id="1" Cabinet="zendry.cab" EmbedCab="yes"/>
    <MajorUpgrade DowngradeErrorMessage="A newer version of Zendry is already installed."/>
    <Icon Id="zendry.ico" SourceFile="files/app.ico"/>
    <Property Id="ARPPRODUCTICON" Value="zendry.ico"/>
    <Property Id="AUTOSTART" Value="1"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="LocalAppDataFolder">
        <Directory Id="UserPrograms" Name="Programs">
          <!-- The user's Programs folder goes with the last program in it. -->
          <Component Id="UserProgramsFolder" Guid="BCCCEC9D-FFB5-40B0-A1DA-CC394939E514">
            $(keypath UserProgramsFolder)
            <RemoveFolder Id="RemoveUserPrograms" On="uninstall"/>
          </Component>
          <Directory Id="INSTALLDIR" Name="Zendry">
            <Component Id="ConsolePrograms" Guid="CB4A3C1A-B75D-41C0-93CD-EBFD27531C8A">
              $(keypath ConsolePrograms)
              <File Id="zendrycli.exe" Name="zendrycli.exe" Source="files/zendrycli.exe"/>
              <File Id="travix.exe" Name="travix.exe" Source="files/travix.exe"/>
              <RemoveFolder Id="RemoveInstallDir" On="uninstall"/>
            </Component>
            <Component Id="UserPath" Guid="C4DC7FCC-87CE-4522-8C21-BA20AF802D85">
              $(keypath UserPath)
            </Component>
$tray_components
          </Directory>
        </Directory>
      </Directory>
$shortcut
    </Directory>
    <Feature Id="Zendry" Title="Zendry" Level="1" Absent="disallow">
      <ComponentRef Id="ConsolePrograms"/>
      <ComponentRef Id="UserPath"/>
      <ComponentRef Id="UserProgramsFolder"/>
      $tray_refs
    </Feature>
  </Product>
</Wix>
EOF

mkdir -p "$(dirname "$out")"
rm -f "$out"
(cd "$work" && wixl --arch x64 -o "$out" zendry.wxs)

# wixl has no Environment element: the user's PATH entry is added to the
# database directly. "=-Path" sets the user's (not the system's) variable on
# install and removes it on removal; "[~];" appends to the value already
# there, and removal takes out only what was appended.
msibuild "$out" -q 'CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL LOCALIZABLE, `Value` CHAR(255) LOCALIZABLE, `Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)'
msibuild "$out" -q "INSERT INTO \`Environment\` (\`Environment\`, \`Name\`, \`Value\`, \`Component_\`) VALUES ('UserPathEntry', '=-Path', '[~];[INSTALLDIR]', 'UserPath')"
for action in WriteEnvironmentStrings:5200 RemoveEnvironmentStrings:3300; do
  if ! msiinfo export "$out" InstallExecuteSequence | grep -q "^${action%%:*}"$'\t'; then
    msibuild "$out" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('${action%%:*}', ${action#*:})"
  fi
done

# Nor does it take a component's condition: the start at log-on is
# installed only while AUTOSTART is 1 (msiexec ... AUTOSTART=0 leaves it out).
if [ -n "${exe[zendry]:-}" ]; then
  msibuild "$out" -q "UPDATE \`Component\` SET \`Condition\` = 'AUTOSTART = \"1\"' WHERE \`Component\` = 'LogOnStart'"
fi

echo "package-windows: $out (version $version: ${!exe[*]})"
