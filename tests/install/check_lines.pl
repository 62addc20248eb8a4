#!/usr/bin/perl
# Checks that every line on stdin is one result line of ostrel-ocr and prints a summary of each.
#
#   check_lines.pl [--paths FILE | --paths0 FILE] < LINES
#
# A result line is a compact JSON object (no white space between tokens, every "/" written "\/") with exactly the
# keys path, width, height, lines, and either both or none of error and errorCode; each element of lines has
# exactly text, confidence, x, y, w, h. The two error codes carry their fixed messages and sizes.
# With --paths (one path a line) or --paths0 (NUL-separated), every listed path must have exactly one line and
# no other path may have one.
# Prints for each line, tab-separated: path, errorCode (empty on success), width, height, the number of lines,
# and the texts joined by " | ". Exits 1 with a message on stderr at the first fault.
use strict;
use utf8;
use warnings;
use B ();
use Encode ();
use JSON::PP ();

binmode STDOUT, ':encoding(UTF-8)';
binmode STDERR, ':encoding(UTF-8)';

my ($paths_file, $separator);
while (@ARGV) {
  my $option = shift @ARGV;
  if ($option eq '--paths' || $option eq '--paths0') {
    $paths_file = shift @ARGV // die "check_lines: $option needs a file\n";
    $separator = $option eq '--paths' ? "\n" : "\0";
  } else {
    die "check_lines: unknown argument $option\n";
  }
}

my %messages = (OCR_IMAGE_FAILED => "打不开这张图片", OCR_FAILED => "文字识别未完成");
my $json = JSON::PP->new->utf8;
my $count = 0;
my %seen;

sub fault { my ($number, $what, $raw) = @_; die "check_lines: line $number: $what\n  $raw\n"; }
sub is_number { my $flags = B::svref_2object(\$_[0])->FLAGS; ($flags & (B::SVp_IOK | B::SVp_NOK)) && !($flags & B::SVp_POK) }
sub is_string { defined $_[0] && !ref $_[0] && !is_number($_[0]) }
sub is_integer { is_number($_[0]) && $_[0] == int($_[0]) && $_[0] >= 0 }
sub keys_are { my ($object, @expected) = @_; join(',', sort keys %$object) eq join(',', sort @expected) }

while (my $raw = <STDIN>) {
  ++$count;
  fault($count, 'no line feed at the end', $raw) unless $raw =~ s/\n\z//;
  my $shown = Encode::decode('UTF-8', $raw, Encode::FB_DEFAULT);
  my $outside_strings = $raw =~ s/"(?:[^"\\]|\\.)*"/""/gr;
  fault($count, 'white space between tokens', $shown) if $outside_strings =~ /\s/;
  fault($count, 'a "/" that is not written "\/"', $shown) if ($raw =~ s/\\.//gr) =~ m{/};
  my $line = eval { $json->decode($raw) };
  fault($count, "not JSON: $@", $shown) unless defined $line;
  fault($count, 'not an object', $shown) unless ref $line eq 'HASH';

  my $has_error = exists $line->{error} || exists $line->{errorCode};
  my @keys = ('path', 'width', 'height', 'lines', $has_error ? ('error', 'errorCode') : ());
  fault($count, 'keys are not ' . join(', ', @keys), $shown) unless keys_are($line, @keys);
  fault($count, 'path is not a string', $shown) unless is_string($line->{path});
  fault($count, 'width or height is not a whole number', $shown)
    unless is_integer($line->{width}) && is_integer($line->{height});
  fault($count, 'lines is not an array', $shown) unless ref $line->{lines} eq 'ARRAY';
  for my $text_line (@{$line->{lines}}) {
    fault($count, 'a line is not an object with text, confidence, x, y, w, h', $shown)
      unless ref $text_line eq 'HASH' && keys_are($text_line, qw(text confidence x y w h));
    fault($count, 'a text is not a string', $shown) unless is_string($text_line->{text});
    for my $key (qw(confidence x y w h)) {
      fault($count, "$key is not a number", $shown) unless is_number($text_line->{$key});
    }
    fault($count, 'confidence outside 0..1', $shown)
      unless $text_line->{confidence} >= 0 && $text_line->{confidence} <= 1;
  }
  if ($has_error) {
    my $code = $line->{errorCode};
    fault($count, 'unknown errorCode', $shown) unless is_string($code) && exists $messages{$code};
    fault($count, "error is not the message of $code", $shown) unless $line->{error} eq $messages{$code};
    fault($count, 'an error line with lines', $shown) if @{$line->{lines}};
    fault($count, 'OCR_IMAGE_FAILED with a size', $shown)
      if $code eq 'OCR_IMAGE_FAILED' && ($line->{width} != 0 || $line->{height} != 0);
  }

  my $path = $line->{path};
  ++$seen{$path};
  print join("\t", $path, $line->{errorCode} // '', $line->{width}, $line->{height}, scalar @{$line->{lines}},
             join(' | ', map { $_->{text} } @{$line->{lines}})), "\n";
}

if (defined $paths_file) {
  open my $in, '<:raw', $paths_file or die "check_lines: cannot read $paths_file: $!\n";
  local $/ = $separator;
  my %expected;
  while (my $path = <$in>) {
    chomp $path;
    ++$expected{Encode::decode('UTF-8', $path, Encode::FB_DEFAULT)};
  }
  for my $path (sort keys %expected) {
    my $got = $seen{$path} // 0;
    die "check_lines: $path has $got lines, expected $expected{$path}\n" unless $got == $expected{$path};
  }
  for my $path (sort keys %seen) {
    die "check_lines: a line for $path, which was not given\n" unless exists $expected{$path};
  }
}
