// A backup file's archived record (MBFile), read by Foundation's keyed unarchiver: the UIDs of
// an archive have no public CoreFoundation accessor.
#import <Foundation/Foundation.h>

#include "core/backup/property_list.hpp"

@interface ParlivoBackupFileRecord : NSObject <NSSecureCoding>
@property(nonatomic) BOOL hasSize;
@property(nonatomic) int64_t size;
@property(nonatomic) BOOL hasProtectionClass;
@property(nonatomic) int64_t protectionClass;
@property(nonatomic, strong) NSData* encryptionKey;
@end

@implementation ParlivoBackupFileRecord

+ (BOOL)supportsSecureCoding {
  return YES;
}

- (instancetype)initWithCoder:(NSCoder*)coder {
  self = [super init];
  if (self == nil) return nil;
  _hasSize = [coder containsValueForKey:@"Size"];
  _size = [coder decodeInt64ForKey:@"Size"];
  _hasProtectionClass = [coder containsValueForKey:@"ProtectionClass"];
  _protectionClass = [coder decodeInt64ForKey:@"ProtectionClass"];
  _encryptionKey = [coder decodeObjectOfClass:[NSData class] forKey:@"EncryptionKey"];
  return self;
}

// Records are only ever read.
- (void)encodeWithCoder:(NSCoder*)coder {
  (void)coder;
}

@end

namespace parlivo::backup {

std::optional<FileRecord> read_file_record(std::string_view bytes) {
  @autoreleasepool {
    NSData* data = [NSData dataWithBytesNoCopy:const_cast<char*>(bytes.data())
                                        length:bytes.size()
                                  freeWhenDone:NO];
    ParlivoBackupFileRecord* decoded = nil;
    @try {
      NSError* error = nil;
      NSKeyedUnarchiver* unarchiver = [[NSKeyedUnarchiver alloc] initForReadingFromData:data
                                                                                  error:&error];
      if (unarchiver == nil) return std::nullopt;
      unarchiver.requiresSecureCoding = YES;
      [unarchiver setClass:[ParlivoBackupFileRecord class] forClassName:@"MBFile"];
      decoded = [unarchiver decodeObjectOfClass:[ParlivoBackupFileRecord class]
                                         forKey:NSKeyedArchiveRootObjectKey];
      [unarchiver finishDecoding];
    } @catch (NSException* exception) {
      (void)exception;
      return std::nullopt;
    }
    if (decoded == nil) return std::nullopt;
    FileRecord record;
    if (decoded.hasSize && decoded.size >= 0)
      record.size = static_cast<std::uint64_t>(decoded.size);
    if (decoded.hasProtectionClass && decoded.protectionClass >= 0) {
      record.protection_class = static_cast<std::uint64_t>(decoded.protectionClass);
    }
    if (decoded.encryptionKey != nil) {
      record.encryption_key = std::string(static_cast<const char*>(decoded.encryptionKey.bytes),
                                          decoded.encryptionKey.length);
    }
    return record;
  }
}

}  // namespace parlivo::backup
